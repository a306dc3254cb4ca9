// The loader start-up path run on the host: its two checks, the frame count, the pool left
// with nothing outside [1 MiB, 16 MiB), the kernel-name report, CR0.EM, the interrupt
// controllers and the hand-over to payload_main.
//
// On the host every address of the process lies above 16 MiB (the arena included), so the
// pool ends up empty here; what it holds on a real machine is checked by the host-boot
// tests on the reference machine.
#include <gmock/gmock.h>

#include "multiboot_test_support.h"

namespace {

using testing::AllOf;
using testing::Each;
using testing::MatchesRegex;
using testing::SizeIs;

multiboot_info memory_record(uint32_t mem_upper) {
    multiboot_info info{};
    info.flags = MULTIBOOT_MEMORY;
    info.mem_lower = 0; // the host cannot give the pool anything below 1 MiB
    info.mem_upper = mem_upper;
    return info;
}

class HostStart : public testing::Test {
  protected:
    void SetUp() override {
        n_phys_frames = -7;
        malloc_lmm_in_use = 0;
        lmm_clear(&malloc_lmm);
        lmm_add_region(&malloc_lmm, &marker_region, 0x2000, 0x1000, 0, 9);
    }
    // The pool as SetUp left it: nothing has touched it.
    bool pool_untouched() const {
        return malloc_lmm.regions == &marker_region && marker_region.next == nullptr;
    }
    static inline lmm_region marker_region;
};

TEST_F(HostStart, MemoryFlagClearStopsBeforeAnythingIsWritten) {
    multiboot_info info = memory_record(31744);
    info.flags = MULTIBOOT_CMDLINE | MULTIBOOT_MODS;

    const auto log = host::expect_stop([&] { boot_host_start(&info); });
    EXPECT_THAT(log,
                AllOf(SizeIs(2), Each(MatchesRegex("entry:[0-9]+: failed assertion `info->flags & "
                                                   "MULTIBOOT_MEMORY'"))));
    EXPECT_EQ(log[0], log[1]);
    EXPECT_EQ(n_phys_frames, -7);
    EXPECT_TRUE(pool_untouched());
    EXPECT_TRUE(host::payload_calls().empty());
}

TEST_F(HostStart, FrameCountMustExceedTheLowSixteenMib) {
    multiboot_info info = memory_record(15363);
    const auto log = host::expect_stop([&] { boot_host_start(&info); });
    EXPECT_THAT(
        log, AllOf(SizeIs(2), Each(MatchesRegex("entry:[0-9]+: failed assertion `n_phys_frames > "
                                                "\\(USER_MEM_START/PAGE_SIZE\\)'"))));
    EXPECT_EQ(n_phys_frames, 4096);
    EXPECT_TRUE(pool_untouched());

    host::reset();
    info = memory_record(15364);
    boot_host_start(&info);
    EXPECT_EQ(n_phys_frames, 4097);
    EXPECT_THAT(host::payload_calls(), SizeIs(1));
}

TEST_F(HostStart, BuildsTheEnvironmentThenCallsPayloadMain) {
    multiboot_info info = memory_record(31744);
    boot_host_start(&info);

    EXPECT_EQ(n_phys_frames, 8192);
    EXPECT_EQ(hv_in_guest_mode(), 0);

    const std::vector<host::SimCall> sim = host::sim_calls();
    ASSERT_THAT(sim, SizeIs(1));
    EXPECT_EQ(sim[0].op, SIM_CALL_BASE + 8);
    EXPECT_EQ(sim[0].text, "kernel");

    EXPECT_EQ(host::cpu().cr0, 0x11u | X86_CR0_EM);
    EXPECT_EQ(host::cpu().cr0_writes, 1u);
    EXPECT_FALSE(host::interrupts_enabled());
    const std::vector<host::PortAccess> pic = {{0x20, 1, 0x11}, {0x21, 1, 0x20}, {0x21, 1, 0x04},
                                               {0x21, 1, 0x01}, {0xA0, 1, 0x11}, {0xA1, 1, 0x28},
                                               {0xA1, 1, 0x02}, {0xA1, 1, 0x01}, {0x20, 1, 0x20},
                                               {0xA0, 1, 0x20}, {0xA1, 1, 0x00}, {0x21, 1, 0x00}};
    EXPECT_EQ(host::port_writes(), pic);

    const std::vector<host::PayloadCall> calls = host::payload_calls();
    ASSERT_THAT(calls, SizeIs(1));
    const host::PayloadCall &call = calls[0];
    EXPECT_EQ(call.info, &info);
    EXPECT_EQ(call.argc, 1);
    EXPECT_EQ(call.argv, std::vector<std::string>{"kernel"});
    EXPECT_TRUE(call.envp.empty());
    EXPECT_EQ(call.envp_ptr, call.argv_ptr + 1);

    // The scan's three regions, nothing free outside [1 MiB, 16 MiB).
    int regions = 0;
    for (const lmm_region *r = malloc_lmm.regions; r != nullptr; r = r->next)
        ++regions;
    EXPECT_EQ(regions, 3);
    EXPECT_EQ(mbtest::free_total(malloc_lmm), 0u);
    EXPECT_TRUE(host::log_lines().empty());
}

// Upper memory reaching into the arena: the scan frees that memory, and the second removal
// takes it out again because it lies above 16 MiB. The rest of CR0 is kept.
TEST_F(HostStart, NothingFromSixteenMibUpStaysFree) {
    const uint32_t end = mbtest::arena_addr(0x80000);
    multiboot_info info = memory_record((end - LOWER_MEM_END) / 1024);
    host::cpu().cr0 = 0x60000031;

    lmm probe{};
    mb_scan_memory(&info, &probe);
    ASSERT_EQ(mbtest::free_total(probe), 0x80000u) << "the scan alone frees the arena";

    boot_host_start(&info);
    EXPECT_EQ(mbtest::free_total(malloc_lmm), 0u);
    EXPECT_EQ(host::cpu().cr0, 0x60000035u);
    EXPECT_THAT(host::payload_calls(), SizeIs(1));
}

} // namespace
