// A run as CI test cases (hvsim/result/test_cases.h): one case per check line, a failing case for
// every check the plan announced that never reported, a verdict case where no case tells
// the run's outcome, and TAP and JUnit text that carry exactly those cases.
#include <gtest/gtest.h>

#include <ostream>

#include "hvsim/result/test_cases.h"

namespace hvsim {
namespace {

const Verdict passed{"guest exited with status 1 (pass)", true, "guest_exit"};
const Verdict failed{"guest exited with status -20 (fail: a paging check failed)", false,
                     "guest_exit"};
const Verdict died{"guest did not exit (fail: spin: 0x00100c08 (panic+0x38))", false, "spin"};

// "ok:NAME" or "not ok:NAME:FAILURE" per case, for one comparison per row.
std::vector<std::string> shown(const std::vector<TestCase> &cases) {
    std::vector<std::string> out;
    for (const TestCase &c : cases)
        out.push_back(std::to_string(c.number) + (c.ok ? " ok:" : " not ok:") + c.name +
                      (c.ok ? "" : ":" + c.failure));
    return out;
}

struct CaseRow {
    const char *name;
    std::vector<std::string> log;
    Verdict verdict;
    std::vector<std::string> cases;
};

void PrintTo(const CaseRow &row, std::ostream *os) {
    *os << row.name;
}

class Cases : public ::testing::TestWithParam<CaseRow> {};

TEST_P(Cases, FollowTheLog) {
    EXPECT_EQ(shown(test_cases(GetParam().log, GetParam().verdict)), GetParam().cases);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Cases,
    ::testing::Values(
        // The plain image: no check lines, its verdict is the one case.
        CaseRow{"PlainPass",
                {"Well, here I am!", "Pagepoke passed"},
                passed,
                {"1 ok:the run's verdict"}},
        CaseRow{"PlainFailure",
                {"Value written to page 66800000 did not appear (1023 != 0)"},
                {"guest exited with status -11 (fail: a probe value was missing)", false, "x"},
                {"1 not ok:the run's verdict:guest exited with status -11 (fail: a probe "
                 "value was missing)"}},
        // What a failing check expected and saw is its failure, split at the last
        // ": expected " (the text itself may hold ": ").
        CaseRow{"SuiteWithAFailure",
                {"pagepoke-suite: paging checks", "1..3", "ok 1 - rights: kernel read",
                 "not ok 2 - switch: a: b: expected 0xf000006d, saw 0xf000006c", "ok 3 - last",
                 "suite: 2 of 3 checks passed"},
                failed,
                {"1 ok:rights: kernel read",
                 "2 not ok:switch: a: b:expected 0xf000006d, saw "
                 "0xf000006c",
                 "3 ok:last"}},
        // A run that died after check 1 of 3: the two checks that never reported fail.
        CaseRow{"SuiteCutShort",
                {"1..3", "ok 1 - first"},
                died,
                {"1 ok:first", "2 not ok:check 2:never reported: the run ended before it",
                 "3 not ok:check 3:never reported: the run ended before it"}},
        // Every check passed yet the run failed (a fault outside any check, a forged
        // status): the verdict is a failing case of its own.
        CaseRow{"AllOkButTheRunFailed",
                {"1..1", "ok 1 - only"},
                died,
                {"1 ok:only", "2 not ok:the run's verdict:" + died.line}},
        // Lines that only look like check lines are log lines; bytes are escaped.
        CaseRow{"NotCheckLines",
                {"okay 1 - no", "ok one", "ok 0 - zero", "ok 7x", "ok 2 - caf\xc3\xa9"},
                passed,
                {"2 ok:caf\\xc3\\xa9"}},
        CaseRow{"FailureWithoutExpectation",
                {"not ok 4 - spurious interrupt"},
                failed,
                {"4 not ok:spurious interrupt:the check failed"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Tap, HasThePlanTheCasesAndTheVerdictLast) {
    const std::vector<std::string> log = {"pagepoke-suite: paging checks", "1..2", "ok 1 - a",
                                          "not ok 2 - b: expected 1, saw 2", "suite: 1 of 2"};
    const std::string tap = tap_text(test_cases(log, failed), log, failed);
    EXPECT_EQ(tap, "TAP version 13\n"
                   "# pagepoke-suite: paging checks\n"
                   "# suite: 1 of 2\n"
                   "1..2\n"
                   "ok 1 - a\n"
                   "not ok 2 - b\n"
                   "#   expected 1, saw 2\n"
                   "guest exited with status -20 (fail: a paging check failed)\n");
}

TEST(Junit, CountsTheCasesAndEscapesMarkup) {
    const std::vector<std::string> log = {"ok 1 - <a & \"b\">",
                                          "not ok 2 - c: expected <1>, saw \xff"};
    const std::string xml = junit_text(test_cases(log, failed), "pagepoke-suite", failed);
    EXPECT_NE(xml.find("<testsuite name=\"pagepoke-suite\" tests=\"2\" failures=\"1\">"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("name=\"1 - &lt;a &amp; &quot;b&quot;&gt;\"/>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<failure message=\"expected &lt;1&gt;, saw \\xff\"/>"), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<system-out>" + failed.line + "</system-out>"), std::string::npos) << xml;
}

} // namespace
} // namespace hvsim
