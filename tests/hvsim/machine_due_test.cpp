// The block hook does nothing until something is due: an interrupt requested while IF is
// clear is taken when IF is set, and timer ticks that fall inside long blocks all arrive.
// (The budgets with no device due: machine_run_test; a marker in a block translated before
// its site was written: marker_sites_test.)
#include <gtest/gtest.h>

#include "host_boot.h"
#include "hvsim/pc/pc_devices.h"

namespace hvsim::testing {
namespace {

struct IfCase {
    const char *scenario;
    const char *next; // the instruction after the one that sets IF
};

class PendingRequest : public ::testing::TestWithParam<IfCase> {};

TEST_P(PendingRequest, IsTakenWhereIfIsSet) {
    HostBoot b("due_guest");
    b.start_at(GetParam().scenario);
    Result r = b.machine.run();
    ASSERT_EQ(r.reason, EndReason::halt) << r.summary;
    EXPECT_EQ(b.word("before_if"), 0u) << "taken while IF was clear";
    EXPECT_EQ(b.word("ticks"), 1u);
    // The first instruction boundary after the one that set IF (x86 may hold it back
    // for one more instruction after STI).
    const uint32_t next = b.sym(GetParam().next);
    EXPECT_GE(b.word("taken_at"), next);
    EXPECT_LE(b.word("taken_at"), next + 1);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PendingRequest,
                         ::testing::Values(IfCase{"pending_at_sti", "pending_at_sti_next"},
                                           IfCase{"pending_at_popf", "pending_at_popf_next"}),
                         [](const auto &info) { return std::string(info.param.scenario); });

TEST(DeviceDeadline, TicksInsideLongBlocksAllArrive) {
    HostBoot b("due_guest");
    b.start_at("long_blocks");
    Result r = b.machine.run();
    ASSERT_EQ(r.reason, EndReason::halt) << r.summary;
    const uint64_t period = 10 * Pit8254::instructions_per_count;
    const uint64_t expected = r.instructions / period;
    EXPECT_GT(expected, 600u);
    EXPECT_GE(b.word("ticks") + 2, expected);
    EXPECT_LE(b.word("ticks"), expected + 1);
}

} // namespace
} // namespace hvsim::testing
