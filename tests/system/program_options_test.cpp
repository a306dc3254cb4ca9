// The hvsim program's guest-boot options on the real image: the note before the verdict when
// ECX ends below the window, the note on a frame count beyond the guest's memory, the comma list of
// bugs, the one-stream trace and the version.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "hvsim/result/report.h"
#include "hvsim/result/version.h"
#include "support_guest.h"
#include "support_program.h"

namespace {

using pagepoke_test::lines_of;
using pagepoke_test::run_hvsim;

const std::string image = PAGEPOKE_IMAGE_PATH;

struct MaxvaddrCase {
    const char *maxvaddr;
    int status;        // the program's
    const char *named; // the address the note names, or null for no note
};

// The verdict stays the final line in its one form; the note that explains the status goes
// just before it.
TEST(ProgramOptions, MaxvaddrBelowTheWindowIsNamedBeforeTheVerdict) {
    const MaxvaddrCase cases[] = {
        {"0xFFFFFF", 1, "0x00ffffff"},   {"0x1000000", 1, "0x01000000"},
        {"0x66800000", 1, "0x66800000"}, // the window's first page, not its probe
        {"0x66BFFFFF", 0, nullptr},      // the window's last byte: enough
        {"0xFBFFFFFF", 0, nullptr},
    };
    for (const MaxvaddrCase &c : cases) {
        const auto p = run_hvsim(image + " --maxvaddr " + c.maxvaddr);
        EXPECT_EQ(p.status, c.status) << c.maxvaddr << ": " << p.out << p.err;
        const std::vector<std::string> lines = lines_of(p.out);
        ASSERT_FALSE(lines.empty()) << c.maxvaddr;
        const std::string note = "the window lies above the highest guest virtual address ";
        if (c.named) {
            ASSERT_GE(lines.size(), 2u) << c.maxvaddr;
            EXPECT_EQ(lines.back(), "guest exited with status -13 (fail: an early page fault)")
                << c.maxvaddr;
            EXPECT_EQ(lines[lines.size() - 2], "hvsim: note: the fault at 0x668009f1: " + note +
                                                   c.named + " handed over in ECX")
                << c.maxvaddr;
        } else {
            EXPECT_EQ(lines.back(), "guest exited with status 1 (pass)") << c.maxvaddr;
        }
    }
}

TEST(ProgramOptions, FramesBeyondTheGuestsMemoryGetANoteAndTheRunGoesAhead) {
    const struct {
        const char *args;
        bool note;
    } cases[] = {
        {"--mem 20M --frames 5121", true}, // 20 MiB hold 5120 frames
        {"--mem 20M --frames 5120", false},
        {"--frames 0x7FFFFFFF", true},
        {"", false},
    };
    for (const auto &c : cases) {
        const auto p = run_hvsim(image + " " + c.args);
        EXPECT_EQ(p.status, 0) << c.args << ": " << p.err;
        EXPECT_EQ(lines_of(p.out).back(), "guest exited with status 1 (pass)") << c.args;
        if (c.note) {
            ASSERT_EQ(lines_of(p.err).size(), 1u) << c.args << ": " << p.err;
            EXPECT_THAT(p.err, testing::MatchesRegex("hvsim: note: --frames [0-9]+ is more than "
                                                     "the guest's memory holds \\([0-9]+ frames "
                                                     "of 4 KiB\\); the run goes ahead\n"));
        } else {
            EXPECT_EQ(p.err, "") << c.args;
        }
    }
}

// A comma list and repeated options name the same bugs; a bad name in a list is an error.
TEST(ProgramOptions, HvBugCommaListAndRepeatedOptionAgree) {
    const std::string json = pagepoke_test::scratch_path("hvsim_bugs.json");
    const struct {
        std::string args;
        int status;
        std::vector<std::string> bugs; // in the JSON result
        std::string last;              // the summary line
    } cases[] = {
        {"--hv-bug stale-tlb,iret-returns",
         1,
         {"stale-tlb", "iret-returns"},
         "guest exited with status -11 (fail: a probe value was missing)"},
        {"--hv-bug stale-tlb --hv-bug iret-returns",
         1,
         {"stale-tlb", "iret-returns"},
         "guest exited with status -11 (fail: a probe value was missing)"},
        {"--hv-bug iret-returns,no-user-check",
         1,
         {"no-user-check", "iret-returns"},
         "guest exited with status -12 (fail: hv_iret returned)"},
        {"--hv-bug spurious-tick",
         1,
         {"spurious-tick"},
         "guest exited with status -10 (fail: a timer interrupt reached the guest)"},
        {"", 0, {}, "guest exited with status 1 (pass)"},
    };
    for (const auto &c : cases) {
        std::remove(json.c_str());
        const auto p = run_hvsim(image + " " + c.args + " --json " + json);
        EXPECT_EQ(p.status, c.status) << c.args << ": " << p.err;
        EXPECT_EQ(lines_of(p.out).back(), c.last) << c.args;
        std::ifstream in(json);
        const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
        ASSERT_TRUE(j.is_object()) << c.args;
        EXPECT_EQ(j["bugs"], nlohmann::json(c.bugs)) << c.args;
        EXPECT_EQ(j["pass"], c.status == 0) << c.args;
    }
    std::remove(json.c_str());
    const auto bad = run_hvsim(image + " --hv-bug stale-tlb,no-such-bug");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "hvsim: --hv-bug no-such-bug: no such bug (--hv-bug list)\n");
}

// The trace is one stream: its header, then every record in program order, the log lines
// among them once each, in the log's order; no copy of the log before or after it.
TEST(ProgramOptions, TraceIsOneStreamWithTheLogInside) {
    const auto p = run_hvsim(image + " --trace");
    EXPECT_EQ(p.status, 0) << p.err;
    const std::vector<std::string> lines = lines_of(p.out);
    ASSERT_GT(lines.size(), 1030u);
    EXPECT_EQ(lines.front(), hvsim::trace_header);
    EXPECT_EQ(lines.back(), "guest exited with status 1 (pass)");
    std::vector<std::string> texts;
    const std::string op2 = "simulator operation 2 ";
    for (const std::string &l : lines) {
        if (l.rfind(op2, 0) == 0)
            texts.push_back(l.substr(l.find('"') + 1, l.size() - l.find('"') - 2));
        for (const std::string &log : pagepoke_test::passing_log())
            EXPECT_NE(l, log) << "a bare log line outside the trace";
    }
    EXPECT_EQ(texts, pagepoke_test::passing_log());
    // The window's invalidations lie between the write and the read pass's lines.
    const auto at = [&](const std::string &needle) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string &l) { return l.find(needle) != l.npos; }) -
               lines.begin();
    };
    EXPECT_LT(at("Write test complete"), at("hv_invalidate_page(0x66800000)"));
    EXPECT_LT(at("hv_invalidate_page(0x66bff000)"), at("Read test completed"));
}

TEST(ProgramOptions, VersionAndScreen) {
    const auto v = run_hvsim("--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string("hvsim ") + hvsim::version + "\n");
    // The guest never writes the screen.
    const auto s = run_hvsim(image + " --screen");
    EXPECT_EQ(s.status, 0);
    // The screen comes before the verdict, which stays the final line.
    const std::vector<std::string> lines = lines_of(s.out);
    ASSERT_EQ(lines.size(), pagepoke_test::passing_log().size() + 2);
    EXPECT_EQ(lines[lines.size() - 2], "(screen blank)");
    EXPECT_EQ(lines.back(), "guest exited with status 1 (pass)");
}

} // namespace

namespace {

// Input the run cannot honour is refused before it starts: one line on stderr naming what is
// accepted, nothing on stdout, exit 2.
TEST(ProgramOptions, InputRefusedBeforeTheRun) {
    const struct {
        std::string args, message;
    } cases[] = {
        {"--mem 17M", "the image needs at least 20 MiB of guest memory, --mem gives 17 MiB (--mem "
                      "20M or more)"},
        {"--mem 18M", "--mem gives 18 MiB"},
        {"--mem 20476K", "--mem gives 20476 KiB"},
        {"--mem 16M", "--mem gives 16 MiB"},
        {"--time-budget -1", "--time-budget -1: not a wall time (a number above 0 of seconds, or "
                             "with a unit ms, s or min: 10, 2.5s, 500ms, 2min)"},
        {"--time-budget 0", "--time-budget 0: not a wall time"},
        {"--time-budget 5h", "--time-budget 5h: not a wall time"},
        {"--maxvaddr garbage", "--maxvaddr garbage: not an address (a number, decimal or 0x hex, "
                               "from 0xFFFFFF to 0xFBFFFFFF)"},
        {"--maxvaddr 0x1FFFFFFFF", "--maxvaddr 0x1FFFFFFFF: not an address"},
        {"--maxvaddr -1", "--maxvaddr -1: not an address"},
        {"--frames 12x", "--frames 12x: not a frame count"},
        {"--instruction-budget -1", "--instruction-budget -1: not an instruction count"},
        {"--json /nonexistent-dir/run.json",
         "--json /nonexistent-dir/run.json: cannot be written (No such file or directory)"},
        {"--json /tmp", "--json /tmp: cannot be written (Is a directory)"},
    };
    for (const auto &c : cases) {
        const auto p = run_hvsim(image + " " + c.args);
        EXPECT_EQ(p.status, 2) << c.args;
        EXPECT_EQ(p.out, "") << c.args;
        EXPECT_EQ(lines_of(p.err).size(), 1u) << c.args << ": " << p.err;
        EXPECT_NE(p.err.find(c.message), std::string::npos) << c.args << ": " << p.err;
    }
    // The least memory itself is enough.
    EXPECT_EQ(run_hvsim(image + " --mem 20M").status, 0);
}

} // namespace
