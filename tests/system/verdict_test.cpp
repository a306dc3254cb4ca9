// The judge on the real image's rules: a pass needs status 1 from the guest's own hv_exit and
// the passing log in order; every failing status is named by its meaning; status 1 without
// the passing run is an unearned pass naming the first missing line; a run that did not exit
// takes a hypervisor's last own diagnosis from the log. Then `hvsim verdict` over result files,
// good and bad, the log prefix that keeps verdict-shaped log lines from reading as one, and
// the verdict's colour on a terminal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "hvsim/result/report.h"
#include "hvsim/result/verdict.h"
#include "kernel/payload/status.h"
#include "support_program.h"

namespace {

using namespace hvsim;
using pagepoke_test::lines_of;
using pagepoke_test::run_hvsim;
using pagepoke_test::scratch_path;

const std::string image = PAGEPOKE_IMAGE_PATH;

// Copied from the table in the status header, so the log follows a change of wording there. The
// expected messages below quote some of its lines and depend on their positions, so those need
// changing by hand.
std::vector<std::string> passing_log() {
    return {std::begin(pagepoke_passing_log), std::end(pagepoke_passing_log)};
}

// One row of the table: the first fields describe how a run ended and become a RunEnding, the last
// three are what the judge must make of it.
struct JudgeCase {
    const char *what;
    std::string reason;
    // Empty when the guest never handed over a status.
    std::optional<int32_t> status;
    std::vector<std::string> log;
    std::string line;
    bool pass;
    // Differs from `reason` where the judge overrides it: guest_exit becomes unearned_pass, and
    // debug_exit becomes the ending named in the log.
    std::string verdict_reason;
};

TEST(Judge, TableOfEndings) {
    ElfImage elf = ElfImage::load_file(image);
    const ImageRules *rules = image_rules(elf);
    // Must stop the test here: the rules are dereferenced next, and a null pointer would make
    // judge() apply its rule for unknown images.
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules->name, "pagepoke");
    // Foreign lines before, between and after the expected ones must not spoil a pass, since only
    // the order of the expected lines counts.
    std::vector<std::string> among = {"hvkernel: booted"};
    for (const std::string &l : passing_log())
        among.insert(among.end(), {l, "hvkernel: between"});
    std::vector<std::string> without_fifth = passing_log();
    without_fifth.erase(without_fifth.begin() + 4);
    std::vector<std::string> swapped = passing_log();
    std::swap(swapped[2], swapped[3]);
    const std::string unearned = "guest exited with status 1 (fail: unearned_pass: ";
    // In the row for the hypervisor's last diagnosis, six log lines begin like one. The page fault
    // line wins: it comes later than the halt line, and the four after it do not count, having a
    // reason that is not one word, text after the closing bracket, an unknown ending, or
    // guest_exit, which is no way of not exiting.
    std::vector<JudgeCase> cases = {
        {"pass", "guest_exit", 1, passing_log(), "guest exited with status 1 (pass)", true,
         "guest_exit"},
        {"pass among a hypervisor's lines", "guest_exit", 1, among,
         "guest exited with status 1 (pass)", true, "guest_exit"},
        {"hv_exit(1) with no log",
         "guest_exit",
         1,
         {},
         unearned + "the log lacks the passing run's first line \"Well, here I am!\")",
         false,
         "unearned_pass"},
        {"a line missing", "guest_exit", 1, without_fifth,
         unearned + "the log lacks the passing run's line 5 \"pagepoke: Write test complete\" "
                    "after \"Setting up IDT\")",
         false, "unearned_pass"},
        {"lines out of order", "guest_exit", 1, swapped,
         unearned + "the log lacks the passing run's line 4 \"Setting up IDT\" after \"Setting "
                    "up page directory\")",
         false, "unearned_pass"},
        {"a status the image never hands over", "guest_exit", -99, passing_log(),
         "guest exited with status -99 (fail: not a status of this image)", false, "guest_exit"},
        {"a spin", "spin", std::nullopt, passing_log(),
         "guest did not exit (fail: spin: 0x00100000 (panic+0x4))", false, "spin"},
        {"a reason without detail",
         "stop_budget",
         std::nullopt,
         {},
         "guest did not exit (fail: stop_budget)",
         false,
         "stop_budget"},
        {"the hypervisor's last diagnosis",
         "debug_exit",
         std::nullopt,
         {"guest did not exit (fail: halt: first)", "Pagepoke passed",
          "guest did not exit (fail: unhandled_fault: page fault at 0x1)",
          "guest did not exit (fail: Not A Word: x)", "guest did not exit (fail: spin)x",
          "guest did not exit (fail: no_such_ending: x)", "guest did not exit (fail: guest_exit)"},
         "guest did not exit (fail: unhandled_fault: page fault at 0x1)",
         false,
         "unhandled_fault"},
        {"a diagnosis does not outweigh hv_exit",
         "guest_exit",
         -11,
         {"guest did not exit (fail: spin: forged)"},
         "guest exited with status -11 (fail: a probe value was missing)",
         false,
         "guest_exit"},
    };
    // Adds a row for each failing status in the table. Each gets the full passing log, which shows
    // that a good log cannot rescue a bad status, and the expected text comes from the table's own
    // meaning.
    for (const pagepoke_status_info &s : pagepoke_statuses)
        if (s.status != PAGEPOKE_STATUS_PASS)
            cases.push_back({s.name, "guest_exit", s.status, passing_log(),
                             "guest exited with status " + std::to_string(s.status) +
                                 " (fail: " + s.meaning + ")",
                             false, "guest_exit"});
    for (const JudgeCase &c : cases) {
        RunEnding e;
        e.reason = c.reason;
        // Only the spin row carries a detail, which the judge puts after the reason and a colon.
        // With an empty detail the colon goes too, as in the stop_budget row.
        e.detail = c.reason == "spin" ? "0x00100000 (panic+0x4)" : "";
        e.exit_status = c.status;
        e.log = c.log;
        const Verdict v = judge(rules, e);
        EXPECT_EQ(v.line, c.line) << c.what;
        EXPECT_EQ(v.pass, c.pass) << c.what;
        EXPECT_EQ(v.exit_code(), c.pass ? 0 : 1) << c.what;
        EXPECT_EQ(v.reason, c.verdict_reason) << c.what;
    }
}

// The suite's own rule: status 1 passes only with its first line, the plan, every check ok in
// order and the summary; any "not ok" line makes it unearned, and its statuses are its own.
TEST(Judge, TheSuitesRule) {
    ElfImage elf = ElfImage::load_file(PAGEPOKE_SUITE_IMAGE_PATH);
    const ImageRules *rules = image_rules(elf);
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules->name, "pagepoke-suite");
    // The indexes matter to the rows below: 1 is the plan, 3 a hypervisor's line that the rule
    // must skip, 4 and 5 the second and third checks, 6 the summary.
    const std::vector<std::string> passing = {"pagepoke-suite: paging checks",
                                              "1..3",
                                              "ok 1 - a",
                                              "hvkernel: between",
                                              "ok 2 - b",
                                              "ok 3 - c",
                                              "suite: 3 of 3 checks passed"};
    // Both helpers work on a fresh copy of the passing log, so each row differs from a pass in one
    // line and rows cannot affect each other.
    auto with = [&](size_t at, std::string line) {
        std::vector<std::string> log = passing;
        log[at] = std::move(line);
        return log;
    };
    auto without = [&](size_t at) {
        std::vector<std::string> log = passing;
        // Later lines move up: without(4) drops "ok 2 - b", and "ok 3 - c" follows "ok 1 - a" and
        // the hypervisor's line, so check 2 is the one reported.
        log.erase(log.begin() + static_cast<std::ptrdiff_t>(at));
        return log;
    };
    const std::string unearned = "guest exited with status 1 (fail: unearned_pass: ";
    // The log is weighed only against a claimed pass. The same failed check gives unearned_pass
    // with status 1 but the plain meaning with status -20, and a stray fault is reported as -21
    // though every check in the log is ok.
    const struct {
        const char *what;
        int32_t status;
        std::vector<std::string> log;
        std::string line;
    } cases[] = {
        {"pass", 1, passing, "guest exited with status 1 (pass)"},
        {"hv_exit(1) with no log",
         1,
         {},
         unearned + "the log lacks the suite's first line \"pagepoke-suite: paging checks\")"},
        {"no plan", 1, without(1),
         unearned + "the log lacks the plan line \"1..N\" after the suite's first line)"},
        {"a check missing", 1, without(4),
         unearned + "the log lacks check 2 of 3 (\"ok 2 - ...\"))"},
        {"a check failed", 1, with(5, "not ok 3 - c: expected 0x1, saw 0x2"),
         unearned + "the log holds the failed check \"not ok 3 - c: expected 0x1, saw 0x2\")"},
        {"a summary of fewer checks", 1, with(6, "suite: 2 of 3 checks passed"),
         unearned + "the log lacks the summary line \"suite: 3 of 3 checks passed\")"},
        {"a check failed, -20", -20, with(5, "not ok 3 - c"),
         "guest exited with status -20 (fail: a paging check failed)"},
        {"a stray fault", -21, passing,
         "guest exited with status -21 (fail: a page fault outside any check)"},
        {"the paging test's status is not the suite's", -11, passing,
         "guest exited with status -11 (fail: not a status of this image)"},
    };
    for (const auto &c : cases) {
        const Verdict v = judge(rules, RunEnding{"guest_exit", "", c.status, c.log});
        EXPECT_EQ(v.line, c.line) << c.what;
        // One wording alone means a pass, so the expected flag is derived from the expected line.
        EXPECT_EQ(v.pass, c.line == "guest exited with status 1 (pass)") << c.what;
    }
}

// An image of no kind the judge knows keeps the old rule: status 1 passes with any log.
TEST(Judge, UnknownImagePassesOnStatusOne) {
    // With no rules there is no passing log to compare, so even an empty one will do.
    RunEnding e{"guest_exit", "", 1, {}};
    EXPECT_TRUE(judge(nullptr, e).pass);
    // A failing status is still put into words without rules.
    e.exit_status = -12;
    EXPECT_EQ(judge(nullptr, e).line, "guest exited with status -12 (fail: hv_iret returned)");
}

// An image kind with a passing rule of its own (a suite of checks, say) is judged by it.
TEST(Judge, ARuleOfTheImagesOwn) {
    // Built by hand, without an image, to show that the judge relies on these callbacks and knows
    // nothing of the kind of image.
    ImageRules rules;
    rules.name = "suite";
    rules.meaning = [](int32_t) -> const char * { return "a check failed"; };
    // An empty result means that nothing is lacking and the pass stands; a string is the
    // complaint, which the judge prints after "unearned_pass: ".
    rules.lacks = [](std::span<const std::string> log) -> std::optional<std::string> {
        for (const std::string &line : log)
            if (line == "all checks ok")
                return std::nullopt;
        return "no line \"all checks ok\"";
    };
    const std::vector<std::string> ok = {"ok 1", "all checks ok"}, short_of = {"ok 1"};
    EXPECT_TRUE(judge(&rules, {"guest_exit", "", 1, ok}).pass);
    const Verdict v = judge(&rules, {"guest_exit", "", 1, short_of});
    EXPECT_EQ(v.line,
              "guest exited with status 1 (fail: unearned_pass: no line \"all checks ok\")");
    EXPECT_EQ(v.reason, "unearned_pass");
    // The log satisfies the rule here, yet status -3 fails and takes its text from `meaning`.
    EXPECT_EQ(judge(&rules, {"guest_exit", "", -3, ok}).line,
              "guest exited with status -3 (fail: a check failed)");
}

TEST(Judge, VerdictShapedLogLinesArePrefixed) {
    // The prefix depends on how the line starts: the bare words "guest exited" get it, while a
    // leading space is enough to go without. In the last row the byte 0xFF is printed as the four
    // characters \xff.
    const struct {
        const char *line, *printed;
    } cases[] = {
        {"guest exited with status 1 (pass)", "log: guest exited with status 1 (pass)\n"},
        {"guest did not exit (fail: spin: x)", "log: guest did not exit (fail: spin: x)\n"},
        {"guest exited", "log: guest exited\n"},
        {"Pagepoke passed", "Pagepoke passed\n"},
        {" guest exited with status 1 (pass)", " guest exited with status 1 (pass)\n"},
        {"guest exited\xff", "log: guest exited\\xff\n"},
    };
    for (const auto &c : cases) {
        char *buf = nullptr;
        size_t size = 0;
        // The stream allocates and grows `buf` itself. Pointer and size are only dependable after
        // a flush or close, hence the fclose before the comparison, and the buffer is then the
        // caller's to free.
        FILE *out = open_memstream(&buf, &size);
        ASSERT_NE(out, nullptr);
        print_log_line(out, c.line);
        std::fclose(out);
        EXPECT_EQ(std::string(buf, size), c.printed) << c.line;
        std::free(buf);
    }
}

std::string write_file(const std::string &name, const std::string &text) {
    const std::string path = scratch_path(name);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before hvsim is started on it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// hvsim's own --json result, judged again by the verdict command, gives the same line.
TEST(VerdictCommand, JudgesHvsimsOwnResults) {
    // The three kinds of ending: a pass, a guest that exits with a failing status (still
    // guest_exit), and a run that ends without an exit.
    const struct {
        const char *bug, *reason;
    } cases[] = {
        {"", "guest_exit"},
        {"--hv-bug stale-tlb", "guest_exit"},
        {"--hv-bug shifted-frames", "unhandled_fault"},
    };
    for (const auto &c : cases) {
        const std::string result = scratch_path("verdict_run.json");
        const auto run = run_hvsim(image + " " + c.bug + " --json " + result);
        const std::string out = scratch_path("verdict_out.json");
        const auto v = run_hvsim("verdict " + image + " --result " + result + " --json " + out);
        EXPECT_EQ(v.status, run.status) << c.bug << v.err;
        // The run prints its log and then the verdict as the last line; the verdict command must
        // print that line and nothing else.
        EXPECT_EQ(v.out, lines_of(run.out).back() + "\n") << c.bug;
        std::ifstream in(out);
        // The false turns exceptions off, so malformed text gives a discarded value here instead
        // of throwing.
        const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
        EXPECT_EQ(j["summary"], lines_of(run.out).back()) << c.bug;
        EXPECT_EQ(j["pass"], run.status == 0) << c.bug;
        EXPECT_EQ(j["reason"], c.reason) << c.bug;
        std::remove(result.c_str());
        std::remove(out.c_str());
    }
}

TEST(VerdictCommand, ForgedPassAndBytesOfTheLog) {
    const struct {
        const char *json, *line;
        int status;
    } cases[] = {
        {R"j({"reason":"guest_exit","detail":"","exit_status":1,"log":[]})j",
         "guest exited with status 1 (fail: unearned_pass: the log lacks the passing run's first "
         "line \"Well, here I am!\")",
         1},
        {R"j({"reason":"qemu_exited","detail":"","exit_status":null,
             "log":["guest did not exit (fail: halt: at \u00ff)"]})j",
         "guest did not exit (fail: halt: at \\xff)", 1},
        {R"j({"reason":"stop_budget","detail":"60 s","exit_status":null,"log":["x"]})j",
         "guest did not exit (fail: stop_budget: 60 s)", 1},
    };
    for (const auto &c : cases) {
        const std::string result = write_file("verdict_case.json", c.json);
        const auto v = run_hvsim("verdict " + image + " --result " + result);
        EXPECT_EQ(v.status, c.status) << c.json << v.err;
        EXPECT_EQ(v.out, std::string(c.line) + "\n") << c.json;
        std::remove(result.c_str());
    }
}

TEST(VerdictCommand, BadInputIsOneLineAndExitTwo) {
    // A valid result, used after the table so that the failures there come from the arguments and
    // not from its content.
    const std::string good = R"j({"reason":"spin","detail":"","exit_status":null,"log":[]})j";
    const struct {
        const char *what, *json, *message; // message: what stderr's one line holds
    } cases[] = {
        {"not JSON", "{", "not a JSON object"},
        {"an array", "[]", "not a JSON object"},
        {"no reason", R"j({"detail":"","exit_status":null,"log":[]})j",
         "\"reason\" must be a string"},
        {"a reason of two words", R"j({"reason":"a b","detail":"","exit_status":null,"log":[]})j",
         "\"reason\" must be one word"},
        {"a numeric detail", R"j({"reason":"spin","detail":3,"exit_status":null,"log":[]})j",
         "\"detail\" must be a string"},
        {"a string status", R"j({"reason":"spin","detail":"","exit_status":"1","log":[]})j",
         "\"exit_status\" must be an integer or null"},
        {"a status beyond 32 bits",
         R"j({"reason":"guest_exit","detail":"","exit_status":4294967297,"log":[]})j",
         "is not a 32-bit status"},
        {"guest_exit without status",
         R"j({"reason":"guest_exit","detail":"","exit_status":null,"log":[]})j",
         "guest_exit needs an exit_status"},
        {"a log of numbers", R"j({"reason":"spin","detail":"","exit_status":null,"log":[1]})j",
         "\"log\" must be an array of strings"},
        {"a character above one byte",
         R"j({"reason":"spin","detail":"","exit_status":null,"log":["\u0100"]})j", "above U+00FF"},
    };
    for (const auto &c : cases) {
        const std::string result = write_file("verdict_bad.json", c.json);
        const auto v = run_hvsim("verdict " + image + " --result " + result);
        // Status 2 keeps unusable input apart from a failing verdict, which gives 1, and the empty
        // output shows that no verdict was printed.
        EXPECT_EQ(v.status, 2) << c.what;
        EXPECT_EQ(v.out, "") << c.what;
        EXPECT_EQ(lines_of(v.err).size(), 1u) << c.what << ": " << v.err;
        EXPECT_NE(v.err.find(c.message), std::string::npos) << c.what << ": " << v.err;
        std::remove(result.c_str());
    }
    const std::string result = write_file("verdict_good.json", good);
    // In turn: no result, no image, an image that does not exist, a result that does not exist, a
    // JSON path that cannot be written, and a result file given as the image. The unwritable path
    // also shows that nothing reaches standard output when the JSON cannot be saved.
    for (const std::string &args :
         {"verdict " + image, "verdict --result " + result,
          "verdict /nonexistent --result " + result, "verdict " + image + " --result /nonexistent",
          "verdict " + image + " --result " + result + " --json /nonexistent/dir/out.json",
          "verdict " + result + " --result " + result}) {
        const auto v = run_hvsim(args);
        EXPECT_EQ(v.status, 2) << args;
        EXPECT_EQ(v.out, "") << args;
        EXPECT_EQ(lines_of(v.err).size(), 1u) << args << ": " << v.err;
    }
    std::remove(result.c_str());
}

} // namespace

namespace {

// What build/hvsim ARGS writes to a terminal: its standard output is the slave of a pty.
std::string on_a_terminal(const std::vector<std::string> &args, bool no_color) {
    int master = -1;
    // The child gets the slave side as standard input, output and error, so error messages also
    // end up in the text returned.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return "forkpty failed";
    if (pid == 0) {
        // Done in the child, which leaves the environment of the test program alone; the variable
        // is cleared as well, in case the tests themselves run with it set.
        if (no_color)
            setenv("NO_COLOR", "1", 1);
        else
            unsetenv("NO_COLOR");
        // Holds bare pointers into `program` and `args`, which must both stay alive until execv;
        // the list has to end with a null pointer.
        std::vector<char *> argv;
        const std::string program = PAGEPOKE_BUILD_DIR "/hvsim";
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and stream buffers inherited
        // from the test program, which would otherwise run or print twice.
        _exit(127);
    }
    std::string out;
    char buf[4096];
    // Ends on 0 or on an error: on Linux, reading the master fails with EIO once the child has
    // closed the slave. Reading comes before waitpid because a child with much output would block
    // on a full terminal buffer and never exit.
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

TEST(VerdictColour, GreenPassRedFailureOnATerminalOnly) {
    // Covers green, red, colour switched off by NO_COLOR, and red again for a host boot, where the
    // verdict comes by way of hvkernel.
    const struct {
        std::vector<std::string> args;
        bool no_color;
        std::string last; // the terminal's last line (the pty turns "\n" into "\r\n")
    } cases[] = {
        {{image}, false, "\033[32mguest exited with status 1 (pass)\033[0m\r\n"},
        {{image, "--hv-bug", "stale-tlb"},
         false,
         "\033[31mguest exited with status -11 (fail: a probe value was missing)\033[0m\r\n"},
        {{image}, true, "guest exited with status 1 (pass)\r\n"},
        {{"--host", PAGEPOKE_BUILD_DIR "/hvkernel", "--module", image, "--cmdline",
          "hvbug=no-user-check"},
         false,
         "\033[31mguest exited with status -14 (fail: the window was readable without supervisor "
         "rights)\033[0m\r\n"},
    };
    for (const auto &c : cases) {
        const std::string out = on_a_terminal(c.args, c.no_color);
        // Keeps the subtraction below from wrapping around when the output is shorter than the
        // expected line.
        ASSERT_GE(out.size(), c.last.size()) << out;
        EXPECT_EQ(out.substr(out.size() - c.last.size()), c.last) << out;
        // The log lines themselves are never coloured.
        EXPECT_EQ(out.find('\033'), c.no_color ? std::string::npos : out.size() - c.last.size())
            << out;
    }
}

} // namespace
