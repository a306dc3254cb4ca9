// A run as test cases for CI: one case per check line the log holds ("ok N - text" or
// "not ok N - text: expected ..., saw ...", the suite's form), a failing case for each check
// its plan ("1..N") announced that never reported, and one case for the run's verdict when
// no case says it already (a run with no check lines, such as the plain image's, or a
// failing run whose checks all passed). Written as TAP (--tap) and JUnit XML (--junit FILE)
// by hvsim and, through `hvsim verdict`, by the runner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hvsim/result/verdict.h"

namespace hvsim {

struct TestCase {
    uint32_t number = 0; // its TAP number
    std::string name;    // the check's text (escaped as log lines are), or the verdict's
    bool ok = false;
    std::string failure; // for a failing case: what it expected and saw, or why it failed
};

std::vector<TestCase> test_cases(const std::vector<std::string> &log, const Verdict &verdict);

// TAP version 13: the plan, the cases, a failing case's reason as a diagnostic line after
// it, the log's other lines as diagnostics (in order, before the cases), and the verdict
// line last, as on every road.
std::string tap_text(const std::vector<TestCase> &cases, const std::vector<std::string> &log,
                     const Verdict &verdict);
// One <testsuite> named `suite` (the image's file name) with the verdict line as its
// system-out.
std::string junit_text(const std::vector<TestCase> &cases, const std::string &suite,
                       const Verdict &verdict);

// Text for an XML attribute or element: markup characters as entities, control characters
// as spaces. Callers escape bytes from 0x80 up first (escape_line), so the XML stays UTF-8.
std::string xml_escape(const std::string &s);

} // namespace hvsim
