/*
 * Turns a run's log and verdict into a list of test cases and renders that list as TAP or JUnit
 * XML. Each log line is tried as a check and then as a plan; gaps in the plan and, where needed,
 * the verdict become cases too. The renderers take the finished list, and the TAP one parses the
 * log again to find the lines that became no case. Names and failures are already escaped as log
 * lines there, so a second escape_line would double their backslashes.
 */
#include "hvsim/result/test_cases.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <optional>

#include "hvsim/result/report.h"

namespace hvsim {
namespace {

// "ok 12 - text" / "not ok 12 - text: expected a, saw b" (the text may be absent).
std::optional<TestCase> check_line(const std::string &line) {
    TestCase c;
    std::string_view rest = line;
    if (rest.starts_with("not ok ")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("ok ")) {
        c.ok = true;
        rest.remove_prefix(3);
    } else {
        return std::nullopt;
    }
    // A sign, a second space or a value past 4294967295 fails the parse, and 0 is refused too;
    // such a line stays plain log text.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), c.number);
    if (ec != std::errc() || c.number == 0)
        return std::nullopt;
    rest.remove_prefix(size_t(end - rest.data()));
    if (!rest.empty() && !rest.starts_with(" - ") && !rest.starts_with(" "))
        return std::nullopt;
    if (rest.starts_with(" - "))
        rest.remove_prefix(3);
    else if (!rest.empty())
        rest.remove_prefix(1);
    std::string text(rest);
    if (!c.ok) {
        // The last match is taken, so a check's text may itself contain these words. "not ok 3 -
        // cr3: expected 1, saw 2" gives the name "cr3" and the failure "expected 1, saw 2".
        if (const size_t at = text.rfind(": expected "); at != std::string::npos) {
            c.failure = text.substr(at + 2);
            text.resize(at);
        } else {
            c.failure = "the check failed";
        }
    }
    c.name = escape_line(text.empty() ? fmt::format("check {}", c.number) : text);
    c.failure = escape_line(c.failure);
    return c;
}

// "1..95": the plan's count.
std::optional<uint32_t> plan_line(const std::string &line) {
    if (!line.starts_with("1.."))
        return std::nullopt;
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(line.data() + 3, line.data() + line.size(), n);
    // Trailing text disqualifies the line: "1..95 x" is no plan.
    if (ec != std::errc() || end != line.data() + line.size())
        return std::nullopt;
    return n;
}

} // namespace

std::vector<TestCase> test_cases(const std::vector<std::string> &log, const Verdict &verdict) {
    std::map<uint32_t, TestCase> by_number; // a number reported twice: the later line counts
    uint32_t planned = 0;
    for (const std::string &line : log) {
        if (auto c = check_line(line))
            by_number[c->number] = std::move(*c);
        else if (auto n = plan_line(line))
            planned = std::max(planned, *n);
    }
    // The cap limits what a garbled plan can add, and ends the loop for a plan of 4294967295,
    // where n <= planned alone would stay true as n wraps.
    for (uint32_t n = 1; n <= planned && n <= 100000; ++n)
        if (!by_number.count(n))
            by_number[n] = TestCase{n, fmt::format("check {}", n), false,
                                    "never reported: the run ended before it"};
    std::vector<TestCase> cases;
    bool failed = false;
    for (auto &[n, c] : by_number) {
        failed |= !c.ok;
        cases.push_back(std::move(c));
    }
    // A failing verdict over cases that all passed needs a failing case of its own, or the list
    // would read as a pass: after checks 1 to 95 it becomes 96.
    if (cases.empty() || (!verdict.pass && !failed)) {
        const uint32_t n = cases.empty() ? 1 : cases.back().number + 1;
        cases.push_back(TestCase{n, "the run's verdict", verdict.pass,
                                 verdict.pass ? "" : escape_line(verdict.line)});
    }
    return cases;
}

std::string tap_text(const std::vector<TestCase> &cases, const std::vector<std::string> &log,
                     const Verdict &verdict) {
    std::string out = "TAP version 13\n";
    for (const std::string &line : log)
        if (!check_line(line) && !plan_line(line))
            out += "# " + escape_line(line) + '\n';
    // Cases are renumbered by position to match this plan: passing checks 2 and 5, logged without
    // a plan line, come out as 1 and 2.
    out += fmt::format("1..{}\n", cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const TestCase &c = cases[i];
        out += fmt::format("{} {} - {}\n", c.ok ? "ok" : "not ok", i + 1, c.name);
        if (!c.ok)
            out += "#   " + c.failure + '\n';
    }
    return out + escape_line(verdict.line) + '\n';
}

std::string junit_text(const std::vector<TestCase> &cases, const std::string &suite,
                       const Verdict &verdict) {
    size_t failures = 0;
    for (const TestCase &c : cases)
        failures += !c.ok;
    const std::string name = xml_escape(escape_line(suite));
    std::string out = fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<testsuite name=\"{}\" tests=\"{}\" failures=\"{}\">\n",
                                  name, cases.size(), failures);
    for (const TestCase &c : cases) {
        out += fmt::format("  <testcase classname=\"{}\" name=\"{}\"", name,
                           xml_escape(fmt::format("{} - {}", c.number, c.name)));
        if (c.ok)
            out += "/>\n";
        else
            out += fmt::format(">\n    <failure message=\"{}\"/>\n  </testcase>\n",
                               xml_escape(c.failure));
    }
    out += fmt::format("  <system-out>{}</system-out>\n</testsuite>\n",
                       xml_escape(escape_line(verdict.line)));
    return out;
}

std::string xml_escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // turn into spaces.
            out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        }
    }
    return out;
}

} // namespace hvsim
