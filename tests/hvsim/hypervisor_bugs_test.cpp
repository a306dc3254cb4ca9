// Each injectable hypervisor bug changes the one behaviour it names: the same scenario,
// run with and without it, differs exactly there.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "hypervisor_boot.h"

namespace hvsim::testing {
namespace {

// Runs guest scenarios on a plain hypervisor and on one with a single bug injected, and compares
// both exit statuses with a table row. The setup functions write scenario inputs into guest memory
// before the run starts, and each run boots a fresh guest so nothing carries over. Further tests
// check the injected early fault as the handler received it, and the bug names as the lookup and
// the command line know them.
struct BugCase {
    HvBug bug;
    const char *scenario;
    std::function<void(GuestBoot &, bool with_bug)> setup;
    std::string without, with; // exit statuses
};

// The directory entry grants everything (7: present, writable, user) but the table entry lacks the
// user bit (3), so a user read must fault into the handler, which exits with 85. Status 1 means
// the read went through.
void supervisor_read_from_user(GuestBoot &g, bool) {
    g.set("x_pde", g.sym("xt") | 7);
    g.set("x_pte", g.sym("frame_a") | 3);
    g.set("x_user", 1);
    g.set("x_handler", 1);
}

void kernel_read(GuestBoot &g, bool) {
    g.set("x_pte", g.sym("frame_a") | 7);
    g.set("x_handler", 1);
}

// With shifted frames the guest's own tables are built one frame low, so that its code
// still runs; the scenario's page then shows the frame after the one it names.
void first_word(GuestBoot &g, bool with_bug) {
    g.set("x_shift", with_bug ? 1 : 0);
    g.set("x_pte", g.sym("frame_a") | 7);
}

TEST(HypervisorBugs, EachBugChangesExactlyItsBehaviour) {
    auto none = [](GuestBoot &, bool) {};
    // Exit statuses are signed, so a frame's first word is expected as a negative decimal:
    // 0xAAAA0001 becomes -1431699455.
    const BugCase cases[] = {
        {HvBug::stale_tlb, "sc_stale", none, "3", "1"},
        {HvBug::early_fault, "sc_stale", none, "3", "85"},
        {HvBug::no_user_check, "sc_access", supervisor_read_from_user, "85", "1"},
        {HvBug::iret_returns, "sc_iret", [](GuestBoot &g, bool) { g.set("x_arg", 2); }, "2", "18"},
        {HvBug::spurious_tick, "sc_tick_invalidate", none, "1", "32"},
        {HvBug::ignore_directory, "sc_access", kernel_read, "1", "85"},
        {HvBug::shifted_frames, "sc_first_word", first_word, std::to_string(int32_t(mark_a)),
         std::to_string(int32_t(mark_b))},
    };
    for (const BugCase &c : cases) {
        // The table is indexed by the enum's value, so its rows must keep the enum's order; the
        // assertion on info.bug stops a shifted row.
        const auto &info = hv_bug_table()[size_t(c.bug)];
        SCOPED_TRACE(std::string(info.name));
        ASSERT_EQ(info.bug, c.bug);
        GuestBoot plain;
        c.setup(plain, false);
        EXPECT_EQ(outcome(plain.run(c.scenario)), c.without);
        GuestBoot buggy(with_bug(c.bug));
        c.setup(buggy, true);
        EXPECT_EQ(outcome(buggy.run(c.scenario)), c.with);
    }
}

TEST(HypervisorBugs, TheEarlyFaultIsInjectedOnceWithTheAccessItReplaces) {
    GuestBoot g(with_bug(HvBug::early_fault));
    ASSERT_EQ(outcome(g.run("sc_stale")), "85");
    ASSERT_EQ(g.hv.delivered().size(), 1u);
    // Error code 0 is a kernel read of an absent page.
    EXPECT_EQ(g.hv.delivered()[0].error_code, 0u);
    EXPECT_EQ(g.hv.delivered()[0].cr2, 0x40000000u);
}

TEST(HypervisorBugs, NamesAreKnownAndListed) {
    ASSERT_EQ(hv_bug_table().size(), 13u);
    for (const HvBugInfo &b : hv_bug_table())
        EXPECT_EQ(hv_bug_by_name(b.name), b.bug);
    EXPECT_EQ(hv_bug_by_name("list"), std::nullopt);
    // The enum's spelling is not an accepted name.
    EXPECT_EQ(hv_bug_by_name("stale_tlb"), std::nullopt);

    std::string out;
    FILE *p = popen(HVSIM_PROGRAM " --hv-bug list", "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    EXPECT_EQ(pclose(p), 0);
    for (const HvBugInfo &b : hv_bug_table()) {
        EXPECT_NE(out.find(std::string(b.name) + " "), std::string::npos) << out;
        EXPECT_NE(out.find(std::string(b.expected)), std::string::npos) << out;
    }
    // popen captures standard output alone, so the error text has to be redirected into it.
    p = popen(HVSIM_PROGRAM " " HVSIM_GUEST_DIR "/hv_guest --hv-bug no-such-bug 2>&1", "r");
    ASSERT_NE(p, nullptr);
    out.clear();
    while (fgets(buf, sizeof buf, p))
        out += buf;
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 2);
    EXPECT_NE(out.find("--hv-bug no-such-bug: no such bug"), std::string::npos) << out;
}

} // namespace
} // namespace hvsim::testing
