// A hypervisor kernel on the reference PC that calls the image's hv_exit(1) itself, without
// running the test (tests/hvsim/guests/forger_guest.S): the PC takes the call as the guest's
// exit, as the runner does on QEMU, and the judge finds no passing run in the log.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

#include "hvsim/engine/elf_image.h"
#include "support_program.h"

namespace {

using pagepoke_test::lines_of;
using pagepoke_test::run_hvsim;
using pagepoke_test::scratch_path;

TEST(ForgedExit, HvExitOneWithoutThePassingRunIsAnUnearnedPass) {
    const std::string image = PAGEPOKE_IMAGE_PATH;
    const hvsim::ElfImage elf = hvsim::ElfImage::load_file(image);
    const uint32_t at = *elf.symbol("hv_exit");
    uint32_t size = 0;
    for (const hvsim::ElfSymbol &s : elf.symbols())
        if (s.name == "hv_exit")
            size = s.size;
    ASSERT_GT(size, 0u);
    std::string routine;
    for (const hvsim::ElfSegment &seg : elf.segments())
        if (at >= seg.vaddr && at + size <= seg.vaddr + seg.filesz)
            routine.assign(reinterpret_cast<const char *>(seg.bytes.data()) + (at - seg.vaddr),
                           size);
    ASSERT_EQ(routine.size(), size);
    const std::string module = scratch_path("forged_hv_exit");
    {
        std::ofstream f(module, std::ios::binary);
        f.write(reinterpret_cast<const char *>(&at), 4);
        f.write(reinterpret_cast<const char *>(&size), 4);
        f << routine;
    }
    const std::string json = scratch_path("forged.json");
    const auto p =
        run_hvsim("--host " PAGEPOKE_BUILD_DIR "/tests/hvsim/guests/forger_guest --module " +
                  image + " --module " + module + " --json " + json);
    EXPECT_EQ(p.status, 1) << p.out << p.err;
    ASSERT_FALSE(lines_of(p.out).empty());
    EXPECT_EQ(lines_of(p.out).back(),
              "guest exited with status 1 (fail: unearned_pass: the log lacks the passing run's "
              "first line \"Well, here I am!\")");
    std::ifstream in(json);
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    EXPECT_EQ(j["pass"], false);
    EXPECT_EQ(j["reason"], "unearned_pass");
    EXPECT_EQ(j["exit_status"], 1);
    std::remove(module.c_str());
    std::remove(json.c_str());
}

} // namespace
