// The fault handler decides pass or failure from the two counters alone. On the passing
// road the machine stops as the handler starts, the counters are replaced, and the run
// goes on: only (3 entered, 2 completed) passes.
#include <gtest/gtest.h>

#include "support_guest.h"
#include "support_image.h"

namespace {

using namespace pagepoke_test;

struct CounterCase {
    uint32_t entries, completed;
    int32_t status;
};

void PrintTo(const CounterCase &c, std::ostream *os) {
    *os << "(" << c.entries << ", " << c.completed << ")";
}

class FaultHandlerCounters : public testing::TestWithParam<CounterCase> {};

TEST_P(FaultHandlerCounters, DecideTheStatus) {
    const CounterCase &c = GetParam();
    GuestRun run = boot_guest(guest_config());
    ASSERT_TRUE(run.run_to("pagepoke_fault_handler"));
    ASSERT_EQ(run.symbol32("test_entries"), 3u) << "the passing road's counters";
    ASSERT_EQ(run.symbol32("tests_completed"), 2u);
    ASSERT_TRUE(run.machine->write_phys(symbol("test_entries"), &c.entries, 4));
    ASSERT_TRUE(run.machine->write_phys(symbol("tests_completed"), &c.completed, 4));

    const hvsim::Result &r = run.finish();
    EXPECT_EQ(r.exit_status, c.status) << describe(r);
    ASSERT_GE(r.log.size(), 2u);
    EXPECT_EQ(r.log[r.log.size() - 2], "In page fault handler");
    EXPECT_EQ(r.log.back(),
              c.status == 1 ? "Pagepoke passed" : "Pagepoke failed (early page fault)");
}

INSTANTIATE_TEST_SUITE_P(Counters, FaultHandlerCounters,
                         testing::Values(CounterCase{3, 2, 1}, CounterCase{3, 1, -13},
                                         CounterCase{3, 3, -13}, CounterCase{2, 2, -13},
                                         CounterCase{4, 2, -13}, CounterCase{0, 0, -13}),
                         [](const testing::TestParamInfo<CounterCase> &info) {
                             return "entries_" + std::to_string(info.param.entries) +
                                    "_completed_" + std::to_string(info.param.completed);
                         });

} // namespace
