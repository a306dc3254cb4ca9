// The paging suite end to end, on two roads: the built-in hypervisor (hvsim SUITE) and the
// reference hypervisor kernel on hvsim's PC (hvsim --host hvkernel --module SUITE). With no
// bug every check passes and the run passes; under each injected bug exactly the checks
// named below fail, every other check passes, and the summary and verdict say so. The PC
// road gives the same check lines and verdict as the built-in one.
#include <gmock/gmock.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "hvsim/hypervisor/hypervisor.h"
#include "suite/status.h"
#include "support_program.h"

namespace {

using pagepoke_test::lines_of;
using pagepoke_test::run_hvsim;

const std::string suite = PAGEPOKE_SUITE_IMAGE_PATH;
constexpr int checks = 95;

struct SuiteCase {
    std::string bug; // "none" for the passing run
    int32_t status;
    std::set<int> failing; // the checks that must fail, by number; all others pass
    // The run ends before the last check: an interrupt is reported as the last check at
    // once (spurious-tick), or the first check fails and a stray fault ends the run.
    int reported_up_to = checks;
};

void PrintTo(const SuiteCase &c, std::ostream *os) {
    *os << c.bug;
}

// The rights rows are checks 2 to 73, four a row (kernel read, kernel write, user read, user
// write) in the row order of suite/rights.cpp; the other checks follow from 74 in the order
// of suite/checks.cpp, and 95 is the interrupt check.
const SuiteCase suite_cases[] = {
    {"none", SUITE_STATUS_PASS, {}},
    // Invalidations ignored: every remap after a warm translation is missed, and so are
    // accessed/dirty bits cleared and invalidated.
    {"stale-tlb", SUITE_STATUS_CHECK_FAILED, {74, 75, 76, 77, 78, 86}},
    // Only the processor's translation kept: the user probe's context switch flushes it,
    // so the user-context invalidation (77) is not caught.
    {"skip-invlpg", SUITE_STATUS_CHECK_FAILED, {74, 75, 76, 78, 86}},
    // The user context reaches supervisor pages: every user access that only the user bit
    // refuses (a write to a read-only page still faults).
    {"no-user-check",
     SUITE_STATUS_CHECK_FAILED,
     {12, 16, 20, 24, 28, 32, 33, 36, 40, 41, 44, 48, 60, 64, 65, 77}},
    // No user context at all: every user access, the user-context invalidation, the user
    // dirty check and the trap stack check.
    {"iret-returns",
     SUITE_STATUS_CHECK_FAILED,
     {4,  5,  8,  9,  12, 13, 16, 17, 20, 21, 24, 25, 28, 29, 32, 33, 36, 37, 40, 41,
      44, 45, 48, 49, 52, 53, 56, 57, 60, 61, 64, 65, 68, 69, 72, 73, 77, 87, 92}},
    // A tick at the first invalidation, inside check 74: the run ends there.
    {"spurious-tick", SUITE_STATUS_CHECK_FAILED, {95}, 73},
    {"ignore-directory", SUITE_STATUS_STRAY_FAULT, {1}, 1},
    {"early-fault", SUITE_STATUS_CHECK_FAILED, {74}},
    {"no-accessed-dirty", SUITE_STATUS_CHECK_FAILED, {82, 83, 84, 85, 86, 87}},
    // Every write to a read-only page completes, from either context.
    {"read-only-writable",
     SUITE_STATUS_CHECK_FAILED,
     {11, 15, 19, 23, 27, 35, 43, 47, 51, 53, 55, 57, 59, 67, 69, 75}},
    // The accesses that only the directory entry refuses.
    {"ignore-directory-rights",
     SUITE_STATUS_CHECK_FAILED,
     {15, 20, 23, 24, 25, 36, 40, 41, 47, 55, 57}},
    // Every check that expects a fault.
    {"wrong-cr2", SUITE_STATUS_CHECK_FAILED, {2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13, 15, 16,
                                              17, 19, 20, 21, 23, 24, 25, 27, 28, 29, 32, 33, 35,
                                              36, 37, 40, 41, 43, 44, 45, 47, 48, 49, 51, 53, 55,
                                              57, 59, 60, 61, 64, 65, 67, 69, 75, 76, 77}},
    {"no-directory-flush", SUITE_STATUS_CHECK_FAILED, {79, 81}},
};

bool is_check_line(const std::string &l) {
    return l.starts_with("ok ") || l.starts_with("not ok ");
}

// The suite's own lines, without a hypervisor's lines around them; and the verdict.
std::vector<std::string> suite_lines(const std::string &out, bool with_verdict = true) {
    std::vector<std::string> kept;
    for (const std::string &l : lines_of(out))
        if (l == SUITE_FIRST_LINE || l.starts_with("1..") || is_check_line(l) ||
            l.starts_with("suite: ") ||
            (with_verdict &&
             (l.starts_with("guest exited") || l.starts_with("guest did not exit"))))
            kept.push_back(l);
    return kept;
}

std::string built_in_args(const SuiteCase &c) {
    return suite + (c.bug == "none" ? "" : " --hv-bug " + c.bug);
}

class Suite : public testing::TestWithParam<SuiteCase> {};

TEST_P(Suite, OnTheBuiltInHypervisorFailsExactlyItsChecks) {
    const SuiteCase &c = GetParam();
    const auto p = run_hvsim(built_in_args(c));
    const std::vector<std::string> lines = suite_lines(p.out);
    ASSERT_GE(lines.size(), 3u) << p.out << p.err;
    EXPECT_EQ(lines[0], SUITE_FIRST_LINE);
    EXPECT_EQ(lines[1], "1.." + std::to_string(checks));
    std::set<int> failed, reported;
    int last = 0, passed = 0;
    for (const std::string &l : lines) {
        if (!is_check_line(l))
            continue;
        const bool ok = l.starts_with("ok ");
        const int n = std::stoi(l.substr(ok ? 3 : 7));
        EXPECT_GT(n, last) << "checks in order: " << l;
        EXPECT_THAT(l, testing::HasSubstr(" - "));
        if (!ok)
            EXPECT_THAT(l, testing::HasSubstr(": expected ")) << l;
        last = n;
        reported.insert(n);
        if (ok)
            ++passed;
        else
            failed.insert(n);
    }
    EXPECT_EQ(failed, c.failing) << p.out;
    for (int n = 1; n <= c.reported_up_to; ++n)
        EXPECT_EQ(reported.count(n), 1u) << "check " << n << " reported";
    const std::string summary =
        "suite: " + std::to_string(passed) + " of " + std::to_string(checks) + " checks passed";
    if (c.status != SUITE_STATUS_STRAY_FAULT)
        EXPECT_EQ(lines[lines.size() - 2], summary);
    const suite_status_info *info = suite_status_lookup(c.status);
    ASSERT_NE(info, nullptr);
    const std::string verdict = c.status == SUITE_STATUS_PASS
                                    ? "guest exited with status 1 (pass)"
                                    : "guest exited with status " + std::to_string(c.status) +
                                          " (fail: " + info->meaning + ")";
    EXPECT_EQ(lines.back(), verdict);
    EXPECT_EQ(p.status, c.status == SUITE_STATUS_PASS ? 0 : 1);
}

// hvkernel under hvsim's PC: the PC keeps the processor's translations across the
// hypercall, so a left-out INVLPG (skip-invlpg) shows there as on QEMU.
TEST_P(Suite, UnderHvkernelOnThePcGivesTheSameLines) {
    const SuiteCase &c = GetParam();
    const auto sim = run_hvsim(built_in_args(c));
    const auto pc = run_hvsim("--host --mem 128M " PAGEPOKE_BUILD_DIR "/hvkernel --module " +
                              suite + (c.bug == "none" ? "" : " --cmdline hvbug=" + c.bug));
    EXPECT_EQ(suite_lines(pc.out), suite_lines(sim.out)) << pc.out << pc.err;
    EXPECT_EQ(pc.status, sim.status);
}

// The example hypervisor kernel (examplehv/) on the PC: every check passes, for both images.
TEST(Suite, TheExampleHypervisorPassesOnThePc) {
    const auto sim = run_hvsim(suite);
    const auto pc =
        run_hvsim("--host --mem 128M " PAGEPOKE_BUILD_DIR "/examplehv --module " + suite);
    EXPECT_EQ(suite_lines(pc.out), suite_lines(sim.out)) << pc.out << pc.err;
    EXPECT_EQ(pc.status, 0);
    const auto plain = run_hvsim("--host --mem 128M " PAGEPOKE_BUILD_DIR
                                 "/examplehv --module " PAGEPOKE_IMAGE_PATH);
    EXPECT_THAT(plain.out,
                testing::EndsWith("Pagepoke passed\nguest exited with status 1 (pass)\n"));
    EXPECT_EQ(plain.status, 0);
}

INSTANTIATE_TEST_SUITE_P(EachBug, Suite, testing::ValuesIn(suite_cases),
                         [](const testing::TestParamInfo<SuiteCase> &info) {
                             std::string name = info.param.bug;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// ECX below the suite's map: it says so and checks nothing.
TEST(Suite, RefusesAnAddressSpaceBelowItsMap) {
    const auto p = run_hvsim(suite + " --maxvaddr 0x3FFFFFFF");
    EXPECT_EQ(p.status, 1);
    const std::vector<std::string> lines = lines_of(p.out);
    ASSERT_EQ(lines.size(), 3u) << p.out;
    EXPECT_EQ(lines[1], "suite: the highest guest virtual address 3fffffff lies below the suite's "
                        "map (7fffffff)");
    EXPECT_EQ(lines[2], "guest exited with status -22 (fail: the highest guest virtual address "
                        "lies below the suite's address map)");
}

// EBX counting fewer frames than the test frames need: the same.
TEST(Suite, RefusesTooFewFrames) {
    const auto p = run_hvsim(suite + " --frames 5119");
    EXPECT_EQ(p.status, 1);
    const std::vector<std::string> lines = lines_of(p.out);
    ASSERT_EQ(lines.size(), 3u) << p.out;
    EXPECT_EQ(lines[1], "suite: 5119 frames (EBX) end below the suite's test frames (5120)");
    EXPECT_EQ(lines[2], "guest exited with status -23 (fail: the guest's frames end below the "
                        "suite's test frames)");
    EXPECT_EQ(run_hvsim(suite + " --frames 5120").status, 0);
}

// Every bug of the table has its case here, but shifted-frames: it runs the suite's code from
// the wrong frames, and how that ends is an accident of the layout. It must not pass.
TEST(Suite, EveryBugHasACaseAndShiftedFramesNeverPasses) {
    for (const hvsim::HvBugInfo &b : hvsim::hv_bug_table()) {
        const bool covered = b.name == "shifted-frames" ||
                             std::any_of(std::begin(suite_cases), std::end(suite_cases),
                                         [&](const SuiteCase &c) { return c.bug == b.name; });
        EXPECT_TRUE(covered) << b.name << " has no case here";
    }
    const auto p = run_hvsim(suite + " --hv-bug shifted-frames");
    EXPECT_EQ(p.status, 1) << p.out;
    EXPECT_THAT(lines_of(p.out).back(), testing::Not(testing::HasSubstr("(pass)")));
}

} // namespace
