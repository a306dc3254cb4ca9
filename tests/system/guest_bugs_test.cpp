// Each injected hypervisor bug against the real image: the run must end with the status
// that names the bug and with the log that shows where the test noticed it.
#include <gtest/gtest.h>

#include <algorithm>

#include "support_guest.h"
#include "support_image.h"

namespace {

using namespace pagepoke_test;
using hvsim::HvBug;

// The passing log up to and including line `n`, then `tail`.
std::vector<std::string> log_of(size_t n, std::vector<std::string> tail) {
    std::vector<std::string> log(passing_log().begin(), passing_log().begin() + n);
    log.insert(log.end(), tail.begin(), tail.end());
    return log;
}

struct BugCase {
    HvBug bug;
    int32_t status;
    std::vector<std::string> log;
    uint32_t entries, completed; // the counters when the run ended
};

void PrintTo(const BugCase &c, std::ostream *os) {
    *os << int(c.bug);
}

const BugCase bug_cases[] = {
    // Old translations survive the invalidations: page 0 still shows its own marker.
    {HvBug::stale_tlb, -11,
     log_of(5, {"Value written to page 66800000 did not appear (1023 != 0)"}), 2, 1},
    // The user context reads the supervisor-only window: the third pass completes.
    {HvBug::no_user_check, -14,
     log_of(6, {"pagepoke: Read test completed",
                "Pagepoke failed (window readable without supervisor rights)"}),
     3, 3},
    {HvBug::iret_returns, -12, log_of(6, {"HV iret returned"}), 2, 2},
    // A tick at the first invalidation, although the guest never enabled interrupts.
    {HvBug::spurious_tick, -10, log_of(5, {"Tick called?"}), 1, 1},
    // The window stays unmapped: the write pass faults at its first store.
    {HvBug::ignore_directory, -13,
     log_of(4, {"In page fault handler", "Pagepoke failed (early page fault)"}), 1, 0},
    // A fault at the first access to an invalidated page: the first read pass.
    {HvBug::early_fault, -13,
     log_of(5, {"In page fault handler", "Pagepoke failed (early page fault)"}), 2, 1},
    // The suite's bugs: the plain image has no check that sees them and passes.
    {HvBug::skip_invlpg, 1, log_of(8, {}), 3, 2},
    {HvBug::no_accessed_dirty, 1, log_of(8, {}), 3, 2},
    {HvBug::read_only_writable, 1, log_of(8, {}), 3, 2},
    {HvBug::ignore_directory_rights, 1, log_of(8, {}), 3, 2},
    {HvBug::wrong_cr2, 1, log_of(8, {}), 3, 2},
    {HvBug::no_directory_flush, 1, log_of(8, {}), 3, 2},
};

class GuestBug : public testing::TestWithParam<BugCase> {};

TEST_P(GuestBug, EndsWithItsStatusAndLog) {
    const BugCase &c = GetParam();
    GuestRun run = boot_guest(guest_config({c.bug}));
    const hvsim::Result &r = run.finish();
    EXPECT_EQ(r.reason, hvsim::EndReason::guest_exit) << describe(r);
    EXPECT_EQ(r.exit_status, c.status) << describe(r);
    EXPECT_EQ(r.log, c.log);
    EXPECT_EQ(run.symbol32("test_entries"), c.entries);
    EXPECT_EQ(run.symbol32("tests_completed"), c.completed);
    const std::vector<hvsim::Hypercall> exits = run.calls(op_exit);
    ASSERT_EQ(exits.size(), 1u) << "exactly one exit, the last call";
    EXPECT_EQ(run.hv->hypercalls().back().op, op_exit);
}

INSTANTIATE_TEST_SUITE_P(EachBug, GuestBug, testing::ValuesIn(bug_cases),
                         [](const testing::TestParamInfo<BugCase> &info) {
                             std::string name;
                             for (const hvsim::HvBugInfo &b : hvsim::hv_bug_table())
                                 if (b.bug == info.param.bug)
                                     name = b.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(GuestBug, ShiftedFramesNeverPasses) {
    // Every translation lands one frame off, code included: whatever the image then does,
    // it must not report a pass.
    GuestRun run = boot_guest(guest_config({HvBug::shifted_frames}));
    const hvsim::Result &r = run.finish();
    EXPECT_NE(r.exit_status, 1) << describe(r);
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "Pagepoke passed"), 0) << describe(r);
}

TEST(GuestBug, EveryBugOfTheHypervisorIsCovered) {
    for (const hvsim::HvBugInfo &b : hvsim::hv_bug_table()) {
        const bool covered = b.bug == HvBug::shifted_frames ||
                             std::any_of(std::begin(bug_cases), std::end(bug_cases),
                                         [&](const BugCase &c) { return c.bug == b.bug; });
        EXPECT_TRUE(covered) << b.name << " has no case here";
    }
}

} // namespace
