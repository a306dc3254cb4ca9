// The reference PC's strict TLB (hvsim --host --tlb strict, hvsim/pc/strict_paging.h): the TLB
// kernel (tests/system/pc/tlb_kernel.cpp) keeps reading a remapped page's old frame after
// traffic that evicts the engine's own TLB, until INVLPG or a CR3 reload; a global page
// survives a CR3 reload until CR4.PGE changes; and the whole stack finds hvkernel's missing
// INVLPG on every run, while the correct hvkernel passes the image and the suite either way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hvsim/engine/machine.h"
#include "hvsim/pc/multiboot_platform.h"
#include "support_program.h"

namespace {

using pagepoke_test::lines_of;
using pagepoke_test::run_hvsim;

const std::string tlb_kernel = std::string(PAGEPOKE_PC_KERNEL_DIR) + "/tlb_kernel";
const std::string build_dir = PAGEPOKE_BUILD_DIR;

hvsim::Result run_tlb_kernel(bool strict) {
    hvsim::Machine m;
    m.load(hvsim::ElfImage::load_file(tlb_kernel));
    hvsim::MultibootOptions options;
    options.strict_tlb = strict;
    hvsim::MultibootPlatform platform(std::move(options));
    m.boot(platform);
    return m.run();
}

TEST(StrictTlbPc, KeepsEveryTranslationUntilX86LetsItGo) {
    const hvsim::Result r = run_tlb_kernel(true);
    ASSERT_EQ(r.reason, hvsim::EndReason::spin) << r.summary;
    const std::vector<std::string> expected = {
        "window reads 0xa1a1a1a1, remapped without INVLPG 0xa1a1a1a1, after the traffic "
        "0xa1a1a1a1, after INVLPG 0xb2b2b2b2",
        "remapped back, after the traffic 0xb2b2b2b2, after a CR3 reload 0xa1a1a1a1",
        "global page reads 0xa1a1a1a1, remapped, after a CR3 reload 0xa1a1a1a1, after CR4.PGE "
        "cleared 0xb2b2b2b2",
        "written after the remap and the traffic: frame A 0x5a5a5a5a, frame B 0xb2b2b2b2",
        "done",
    };
    EXPECT_EQ(r.log, expected);
}

// The kernel's traffic is enough to evict the engine's own TLB, so the strict lines above
// are the record's doing; invalidations take effect the same on both.
TEST(StrictTlbPc, TheEnginesOwnTlbForgetsAfterTheSameTraffic) {
    const hvsim::Result r = run_tlb_kernel(false);
    ASSERT_EQ(r.reason, hvsim::EndReason::spin) << r.summary;
    ASSERT_EQ(r.log.size(), 5u);
    EXPECT_EQ(r.log[0], "window reads 0xa1a1a1a1, remapped without INVLPG 0xa1a1a1a1, after the "
                        "traffic 0xb2b2b2b2, after INVLPG 0xb2b2b2b2");
    EXPECT_EQ(r.log[1], "remapped back, after the traffic 0xa1a1a1a1, after a CR3 reload "
                        "0xa1a1a1a1");
    EXPECT_EQ(r.log[3], "written after the remap and the traffic: frame A 0xa1a1a1a1, frame B "
                        "0x5a5a5a5a");
}

// The host sees and writes the guest's control registers, while the engine holds its own.
TEST(StrictTlbPc, TheHostSeesTheGuestsControlRegisters) {
    hvsim::Machine m;
    m.load(hvsim::ElfImage::load_file(tlb_kernel));
    hvsim::MultibootOptions options;
    options.strict_tlb = true;
    hvsim::MultibootPlatform platform(std::move(options));
    m.boot(platform);
    ASSERT_TRUE(m.run_until("_ZN12_GLOBAL__N_111run_trafficEv"));
    const hvsim::Registers r = m.registers();
    // CR3 reads as the directory the kernel loaded, CR0.WP as it set it, though the engine
    // walks the strict TLB's own tables with WP forced.
    EXPECT_EQ(r.cr3, *m.symbol("_ZN12_GLOBAL__N_19directoryE"));
    EXPECT_EQ(r.cr0 & 0x80010001u, 0x80010001u);
    uint64_t engine_cr3 = 0;
    uc_reg_read(m.uc(), UC_X86_REG_CR3, &engine_cr3);
    EXPECT_EQ(engine_cr3, hvsim::StrictPaging::area_base);
    ASSERT_NE(platform.strict_tlb(), nullptr);
    EXPECT_GT(platform.strict_tlb()->record().size(), 0u);
    // A host write of CR0 without WP reads back without it; the engine keeps WP.
    m.set_reg(UC_X86_REG_CR0, r.cr0 & ~0x10000u);
    EXPECT_EQ(m.reg(UC_X86_REG_CR0) & 0x10000u, 0u);
    uint64_t engine_cr0 = 0;
    uc_reg_read(m.uc(), UC_X86_REG_CR0, &engine_cr0);
    EXPECT_EQ(engine_cr0 & 0x10000u, 0x10000u);
}

struct StackCase {
    const char *image;
    const char *tlb;
    const char *bug; // "" for none
    int status;
    const char *verdict;
};

// hvkernel on the reference PC: the missing INVLPG fails the image and the suite under the
// strict TLB; the correct hvkernel passes both, strict and not.
TEST(StrictTlbPc, TheWholeStackFindsAMissingInvlpg) {
    const StackCase cases[] = {
        {"pagepoke", "strict", "skip-invlpg", 1,
         "guest exited with status -11 (fail: a probe value was missing)"},
        {"pagepoke-suite", "strict", "skip-invlpg", 1,
         "guest exited with status -20 (fail: a paging check failed)"},
        {"pagepoke", "strict", "", 0, "guest exited with status 1 (pass)"},
        {"pagepoke-suite", "strict", "", 0, "guest exited with status 1 (pass)"},
        {"pagepoke", "engine", "", 0, "guest exited with status 1 (pass)"},
        {"pagepoke-suite", "engine", "", 0, "guest exited with status 1 (pass)"},
    };
    for (const StackCase &c : cases) {
        const std::string args = "--host " + build_dir + "/hvkernel --module " + build_dir + "/" +
                                 c.image + " --tlb " + c.tlb +
                                 (*c.bug ? std::string(" --cmdline hvbug=") + c.bug : "");
        // Twice: the outcome is the same on every run.
        for (int run = 0; run < 2; ++run) {
            const auto p = run_hvsim(args);
            EXPECT_EQ(p.status, c.status) << args << "\n" << p.out << p.err;
            ASSERT_FALSE(lines_of(p.out).empty()) << args << ": " << p.err;
            EXPECT_EQ(lines_of(p.out).back(), c.verdict) << args;
        }
    }
}

std::vector<std::string> failed_checks(const std::string &out) {
    std::vector<std::string> failed;
    for (const std::string &l : lines_of(out))
        if (l.rfind("not ok ", 0) == 0)
            failed.push_back(l);
    return failed;
}

// The suite's checks under hvkernel's missing INVLPG fail on the strict PC exactly as under
// the built-in hypervisor, whose translations never go by themselves: the invalidation
// checks and the accessed/dirty one that needs an invalidation, on every run.
TEST(StrictTlbPc, TheSuiteFailsTheChecksTheBuiltInHypervisorFails) {
    const auto builtin = run_hvsim(build_dir + "/pagepoke-suite --hv-bug skip-invlpg");
    const std::vector<std::string> expected = failed_checks(builtin.out);
    ASSERT_FALSE(expected.empty()) << builtin.out;
    EXPECT_NE(expected.front().find(" - invalidation: "), std::string::npos) << expected.front();
    const auto strict = run_hvsim("--host --tlb strict " + build_dir + "/hvkernel --module " +
                                  build_dir + "/pagepoke-suite --cmdline hvbug=skip-invlpg");
    EXPECT_EQ(failed_checks(strict.out), expected) << strict.out;
}

TEST(StrictTlbPc, IsAHostBootOption) {
    const auto guest = run_hvsim("--tlb strict " + build_dir + "/pagepoke");
    EXPECT_EQ(guest.status, 2);
    EXPECT_NE(guest.err.find("--tlb is for a host boot"), std::string::npos) << guest.err;
    const auto bad = run_hvsim("--host --tlb lazy " + tlb_kernel);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(lines_of(bad.err).size(), 1u) << bad.err;
    // One processor's TLB: several processors are refused in one line.
    const auto smp = run_hvsim("--host --tlb strict --smp 2 " + tlb_kernel);
    EXPECT_EQ(smp.status, 2);
    EXPECT_EQ(lines_of(smp.err),
              std::vector<std::string>{
                  "hvsim: --tlb strict keeps one processor's TLB: it takes --smp 1 only"});
    EXPECT_EQ(run_hvsim("--host --tlb strict --smp 1 " + tlb_kernel).status, 0);
}

} // namespace
