// The processor model of a host boot: the time-stamp counter is the instruction clock (the
// same in every run, and IA32_TIME_STAMP_COUNTER moves it), IA32_APIC_BASE is the boot
// processor's, CR4 takes the bits CPUID offers and refuses the others with #GP(0), and
// RDTSCP reads the same clock with IA32_TSC_AUX.
#include <gtest/gtest.h>

#include "host_boot.h"
#include "hvsim/pc/cpu_model.h"

namespace hvsim {
namespace {

using testing::HostBoot;

// Each test boots a guest image, enters it at a label and judges the run by the registers it
// leaves, usually once it spins. The boot comes in by reference, so a test can still query its
// platform and symbols after the run.
Result run_at(HostBoot &boot, const char *label) {
    boot.start_at(label);
    return boot.machine.run();
}

TEST(PcCpu, TimeStampCounterIsTheInstructionClock) {
    uint64_t first[2] = {}, second[2] = {};
    // Each pass boots a fresh machine, so equal readings cannot come from shared state.
    for (uint64_t *out : {first, second}) {
        HostBoot boot("cpu_guest");
        Result r = run_at(boot, "timestamps");
        ASSERT_EQ(r.reason, EndReason::spin) << r.summary;
        // The guest leaves its first reading in EDI:ESI and its second in EDX:EAX. The cast comes
        // before the shift because shifting a 32-bit value by 32 is undefined.
        out[0] = uint64_t(r.registers.edi) << 32 | r.registers.esi;
        out[1] = uint64_t(r.registers.edx) << 32 | r.registers.eax;
    }
    EXPECT_EQ(first[0], second[0]) << "the same in every run";
    EXPECT_EQ(first[1], second[1]);
    EXPECT_LT(first[0], 100u) << "counted from the boot, not the host's counter";
    EXPECT_EQ(first[1] - first[0], 10u) << "ten instructions later";

    HostBoot boot("cpu_guest");
    Result r = run_at(boot, "tsc_written");
    ASSERT_EQ(r.reason, EndReason::spin) << r.summary;
    const uint64_t tsc = uint64_t(r.registers.edx) << 32 | r.registers.eax;
    // Both bounds are exclusive: EDX must be 1 and EAX 6 to 9.
    EXPECT_GT(tsc, (1ull << 32) + 5);
    EXPECT_LT(tsc, (1ull << 32) + 10);
}

TEST(PcCpu, ApicBaseIsTheBootProcessors) {
    HostBoot boot("cpu_guest");
    Result r = run_at(boot, "apic_base");
    ASSERT_EQ(r.reason, EndReason::spin) << r.summary;
    // 0x800 is the enable bit and 0x100 the boot processor flag.
    EXPECT_EQ(r.registers.eax, 0xFEE00900u) << "base 0xFEE00000, enabled, boot processor";
    EXPECT_EQ(r.registers.edx, 0u);
}

TEST(PcCpu, Cr4TakesOnlyWhatCpuidOffers) {
    const uint32_t offered = cr4_offered(engine_cpuid());
    ASSERT_TRUE(offered & 0x10) << "PSE";
    ASSERT_FALSE(offered & 0x1000) << "LA57: the engine offers no 5-level paging";
    // Comparing with the full mask requires both bits; a plain truth test would pass with one.
    EXPECT_EQ(offered & 0x300000, 0x300000u) << "SMEP and SMAP: a Broadwell";
    {
        HostBoot boot("cpu_guest");
        Result r = run_at(boot, "cr4_pse");
        ASSERT_EQ(r.reason, EndReason::spin) << r.summary;
        EXPECT_EQ(r.registers.ebx & 0x10, 0x10u);
    }
    HostBoot boot("cpu_guest");
    Result r = run_at(boot, "cr4_la57");
    // Stops here on an empty list, since front() below needs an element.
    ASSERT_FALSE(boot.platform.deliveries().empty()) << r.summary;
    const std::string first = boot.platform.deliveries().front();
    // rfind from position 0 matches only a prefix, so text after the address is free to vary.
    EXPECT_EQ(first.rfind("vector 13 at " + boot.machine.describe(boot.sym("la57_insn")), 0), 0u)
        << first;
    EXPECT_EQ(r.registers.cr4 & 0x1000, 0u);
}

TEST(PcCpu, RdtscpReadsTheClockAndTscAux) {
    ASSERT_TRUE(has_rdtscp(engine_cpuid()));
    HostBoot boot("cpu_guest");
    Result r = run_at(boot, "rdtscp_insn");
    ASSERT_EQ(r.reason, EndReason::spin) << r.summary;
    EXPECT_EQ(r.registers.ecx, 7u);
    // With EDX zero, the bounds on EAX cover the whole 64-bit clock.
    EXPECT_EQ(r.registers.edx, 0u);
    EXPECT_GT(r.registers.eax, 0u);
    EXPECT_LT(r.registers.eax, 100u) << "the instruction clock, a few instructions in";
}

} // namespace
} // namespace hvsim
