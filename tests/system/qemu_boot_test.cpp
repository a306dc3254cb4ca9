// The image on QEMU's own Multiboot loader (qemu-system-i386 -kernel), as a new user would
// boot it: the log comes from gdb at the marker instructions, the screen from 0xB8000.
//
// QEMU's command line is the image's path as given, a space, then -append: the kernel
// name is always that path.
#include <gmock/gmock.h>

#include "qemu_run.h"

namespace {

using loader::image_path;
using Strings = std::vector<std::string>;

TEST(QemuBoot, WithoutAppendTheNameIsTheImagePath) {
    const loader::Run r = loader::run({});
    loader::expect_refusal(r);
    EXPECT_EQ(r.info().at("cmdline_text"), image_path + " ");
    EXPECT_EQ(r.kernel_name(), image_path);
    EXPECT_NE(r.info().at("flags").get<uint32_t>() & 0x1u, 0u);
}

TEST(QemuBoot, AppendedWordsFollowThePath) {
    const loader::Run r = loader::run({"--append", "a=1 b\tc"});
    loader::expect_refusal(r);
    EXPECT_EQ(r.info().at("cmdline_text"), image_path + " a=1 b\tc");
    EXPECT_EQ(r.kernel_name(), image_path);
}

// A module whose name string and contents the loader places after the image: the scan
// must keep them out of the pool, and the boot goes on to the same refusal.
TEST(QemuBoot, WithAModule) {
    const loader::Run r =
        loader::run({"--append", "x=1", "--initrd", loader::source_dir + "/scripts/grub.cfg m=1"});
    loader::expect_refusal(r);
    EXPECT_EQ(r.info().at("mods_count"), 1);
    EXPECT_NE(r.info().at("flags").get<uint32_t>() & 0x8u, 0u);
}

// -m 16 leaves the BIOS's upper memory at 15232 KiB: too few frames.
TEST(QemuBoot, SixteenMibStopsAtTheFrameCheck) {
    const loader::Run r = loader::run({"--mem", "16"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.info().at("mem_upper"), 15232);
    const Strings log = r.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], log[1]);
    EXPECT_THAT(log[0], testing::MatchesRegex("entry:[0-9]+: failed assertion `n_phys_frames > "
                                              "\\(USER_MEM_START/PAGE_SIZE\\)'"));
    EXPECT_NE(r.end_where().find("(panic+"), std::string::npos) << r.end_where();
    EXPECT_FALSE(r.result.at("kernel_name_reported").get<bool>());
}

// An invalid instruction once the host path is done: vector 6 has no gate, so it ends in
// the double-fault handler, which logs one line and fills the screen.
TEST(QemuBoot, ExceptionEndsInTheDoubleFaultScreen) {
    const loader::Run r = loader::run({"--at", "payload_main:ud2"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.log(), Strings{"\n***** Double fault!\n"});
    EXPECT_NE(r.end_where().find("(double_fault_entry+"), std::string::npos) << r.end_where();
    EXPECT_EQ(r.reg("eflags") & 0x200u, 0u);
    loader::expect_fill(r, "Double fault! ", 142, 12);
}

TEST(QemuBoot, ReturningStartUpFillsTheScreen) {
    const loader::Run r = loader::run({"--at", "payload_main:return"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(r.log().empty());
    EXPECT_NE(r.end_where().find("(boot_entry+"), std::string::npos) << r.end_where();
    loader::expect_fill(r, "Kernel cannot return()! ", 83, 8);
}

} // namespace
