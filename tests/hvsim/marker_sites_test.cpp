// Marker calls where the image did not put them: at CPL 3, through the image's own page
// tables (code and text in frames away from their virtual addresses), overwritten and
// written at run time, and a guest that calls the marker for ever under a time budget.
#include <gtest/gtest.h>

#include "tests/hvsim/host_boot.h"

namespace hvsim::testing {
namespace {

struct Case {
    const char *scenario;
    std::vector<std::string> log;
    const char *spin; // symbol of the final spin; nullptr: checked by the case itself
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.scenario;
}

class MarkerWhereTheCodeRuns : public ::testing::TestWithParam<Case> {};

TEST_P(MarkerWhereTheCodeRuns, LogsWhatTheExecutedBytesSay) {
    const Case &c = GetParam();
    HostBoot b("marker_guest");
    b.start_at(c.scenario);
    Result r = b.machine.run();
    ASSERT_EQ(r.reason, EndReason::spin) << r.summary;
    if (c.spin)
        EXPECT_EQ(r.spin_address, b.sym(c.spin));
    EXPECT_EQ(r.log, c.log);
    EXPECT_TRUE(r.diagnostics.empty()) << r.diagnostics.front();
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, MarkerWhereTheCodeRuns,
    ::testing::Values(Case{"user_marker", {"from ring 3"}, "user_spin"},
                      Case{"paged_marker", {"read through the mapping"}, nullptr},
                      Case{"overwrite", {"the site as loaded"}, "overwrite_spin"},
                      Case{"overwrite_after_loop",
                           {"the site as loaded", "the site as loaded", "the site as loaded"},
                           "overwrite_after_loop_spin"},
                      Case{"written", {"written at run time"}, "written_spin"}),
    [](const auto &info) { return std::string(info.param.scenario); });

// One site called again and again: after the first call the block before it ends at the
// site and the calls are taken where the block at the site starts, each as the first was.
TEST(MarkerSites, ALoopOverOneSiteLogsEveryCall) {
    HostBoot b("many_markers_guest");
    b.start_at("one_site");
    Result r = b.machine.run();
    ASSERT_EQ(r.reason, EndReason::spin) << r.summary;
    ASSERT_EQ(r.sim_ops.size(), 65536u);
    EXPECT_EQ(b.machine.marker_site_count(), 1u);
    for (const SimOp &op : r.sim_ops)
        ASSERT_EQ(op.eip, r.sim_ops[0].eip);
}

// 65,536 sites in a row, far more than the engine holds exits for at once: each is called
// once, in order, and none is missed or taken twice where the later markers of a long
// block take the places of the earlier ones.
TEST(MarkerSites, EverySiteOfALongRunIsCalledOnceInOrder) {
    HostBoot b("many_markers_guest");
    b.start_at("sites");
    Result r = b.machine.run();
    ASSERT_EQ(r.reason, EndReason::spin) << r.summary;
    EXPECT_EQ(r.spin_address, b.sym("sites_done"));
    ASSERT_EQ(r.sim_ops.size(), 65536u);
    EXPECT_EQ(b.machine.marker_site_count(), 65536u);
    const uint32_t first = b.sym("sites") + 5; // after mov ebx, MARKER
    for (size_t i = 0; i < r.sim_ops.size(); ++i)
        ASSERT_EQ(r.sim_ops[i].eip, first + 2 * i) << "call " << i;
}

TEST(MarkerSites, PagedCodeRunsAndStopsAtItsVirtualAddress) {
    HostBoot b("marker_guest");
    b.start_at("paged_marker");
    Result r = b.machine.run();
    ASSERT_EQ(r.reason, EndReason::spin) << r.summary;
    EXPECT_EQ(r.spin_address, 0xC000000Cu);
    ASSERT_EQ(r.sim_ops.size(), 1u);
    EXPECT_EQ(r.sim_ops[0].eip, 0xC000000Au);
    EXPECT_EQ(r.registers.cs & 3, 0u);
    // The page walk the machine reads through, against the frames the guest chose.
    EXPECT_EQ(b.platform.translate(b.machine, 0xC000000A), b.sym("code_frame") + 10);
    EXPECT_EQ(b.platform.translate(b.machine, 0x00800000), b.sym("text_frame"));
    EXPECT_EQ(b.platform.translate(b.machine, 0x00C00000), std::nullopt);
}

TEST(MarkerSites, UserMarkerRunsAtCplThree) {
    HostBoot b("marker_guest");
    b.start_at("user_marker");
    Result r = b.machine.run();
    ASSERT_EQ(r.sim_ops.size(), 1u) << r.summary;
    EXPECT_EQ(r.registers.cs, 0x23u);
    EXPECT_EQ(r.registers.ss, 0x2Bu);
}

TEST(MarkerSites, AGuestCallingForEverEndsAtTheTimeBudget) {
    Config config;
    config.time_budget = std::chrono::milliseconds(300);
    HostBoot b("marker_guest", {}, config);
    b.start_at("marker_loop");
    Result r = b.machine.run();
    EXPECT_EQ(r.reason, EndReason::time_budget) << r.summary;
    EXPECT_GT(r.sim_ops.size() + r.sim_ops_dropped, 1000u) << "the loop did call";
}

} // namespace
} // namespace hvsim::testing
