// scripts/pagepoke-under with hypervisor kernels that know nothing of the simulation log:
// the log and the verdict must come out of the runner alone, worded as the reference
// machine words them; a machine that can do nothing any more ends the run at once, with
// the ending named; only the image's own passing run can pass.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string build_dir = PAGEPOKE_BUILD_DIR;
const std::string runner = std::string(PAGEPOKE_SOURCE_DIR) + "/scripts/pagepoke-under";
const std::string trusting_hv = build_dir + "/under/trusting-hv";

using Strings = std::vector<std::string>;

struct Output {
    int status = -1;
    Strings lines; // stdout, one entry per line
    std::string errors;
    double seconds = 0;
};

std::string quote(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::filesystem::path test_dir() {
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(t->test_suite_name()) + "." + t->name();
    for (char &c : name)
        if (c == '/')
            c = '_';
    const std::filesystem::path dir = std::filesystem::path(build_dir) / "under-runs" / name;
    std::filesystem::create_directories(dir);
    return dir;
}

Output run(const std::string &program, const Strings &args) {
    const std::filesystem::path errors = test_dir() / "stderr.txt";
    std::string command = quote(program);
    for (const std::string &a : args)
        command += " " + quote(a);
    command += " 2>" + quote(errors.string());
    Output out;
    const auto started = std::chrono::steady_clock::now();
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot start " << command;
        return out;
    }
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    const int raw = pclose(pipe);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        out.lines.push_back(line);
    std::ifstream e(errors);
    out.errors.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
    return out;
}

// The trusting kernel never reads the guest's page directory, so the guest's remap of the
// window stays unseen: the same run as the reference hypervisor's stale-tlb bug, line for
// line, through either loader.
class TrustingHv : public testing::TestWithParam<bool> {};

TEST_P(TrustingHv, GivesTheReferenceMachinesLogAndVerdict) {
    const Output reference =
        run(build_dir + "/hvsim", {build_dir + "/pagepoke", "--hv-bug", "stale-tlb"});
    ASSERT_EQ(reference.status, 1) << reference.errors;
    ASSERT_EQ(reference.lines.back(), "guest exited with status -11 (fail: a probe value was "
                                      "missing)");
    Strings args = {trusting_hv, "some=words"};
    if (GetParam())
        args.insert(args.begin(), "--iso");
    const Output r = run(runner, args);
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_EQ(r.lines, reference.lines) << r.errors;
}

INSTANTIATE_TEST_SUITE_P(Loaders, TrustingHv, testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Grub" : "QemuKernel"; });

TEST(Runner, JsonHoldsTheRunWithTheReferenceMachinesNames) {
    const std::filesystem::path file = test_dir() / "run.json";
    const Output r = run(runner, {"--json", file.string(), trusting_hv});
    ASSERT_EQ(r.status, 1) << r.errors;
    const nlohmann::json j = nlohmann::json::parse(std::ifstream(file));
    const Strings log = j.at("log");
    EXPECT_EQ(log, Strings(r.lines.begin(), r.lines.end() - 1));
    EXPECT_EQ(j.at("summary"), r.lines.back());
    EXPECT_EQ(j.at("reason"), "guest_exit");
    EXPECT_EQ(j.at("exit_status"), -11);
    EXPECT_EQ(j.at("pass"), false);
    EXPECT_EQ(j.at("kernel_name_reported"), false);
    const nlohmann::json &ops = j.at("simulator_operations");
    ASSERT_EQ(ops.size(), log.size());
    for (size_t i = 0; i < ops.size(); ++i) {
        EXPECT_EQ(ops[i].at("op"), 2);
        EXPECT_EQ(ops[i].at("text"), log[i]);
        EXPECT_EQ(ops[i].at("origin"), "guest");
    }
    EXPECT_EQ(j.at("registers").at("cs").get<uint32_t>() & 3, 0u) << "the guest ran at ring 0";
    // The screen is read by physical address: the trusting kernel's tables do not map it.
    const Strings screen = j.at("screen");
    ASSERT_EQ(screen.size(), 25u);
    for (const std::string &row : screen)
        EXPECT_EQ(row.size(), 80u);
    EXPECT_EQ(screen[0].rfind("SeaBIOS", 0), 0u) << "the BIOS banner, untouched: " << screen[0];
}

// Runs that never exit: each ends with its own named ending, the last log lines before it,
// exit status 1, and at once when the machine is dead (well inside the 30 s budget).
struct EndingCase {
    const char *name;
    Strings args;  // before the trusting kernel's path
    Strings words; // after it
    Strings log;
    std::string verdict;              // a regular expression
    double at_most;                   // seconds of wall time
    const char *every_line = nullptr; // instead of log: one or more lines, each this one
};

void PrintTo(const EndingCase &c, std::ostream *os) {
    *os << c.name;
}

class Ending : public testing::TestWithParam<EndingCase> {};

TEST_P(Ending, IsNamedWithTheLastLinesAndComesAtOnce) {
    const EndingCase &c = GetParam();
    Strings args = {"--timeout", "30"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(trusting_hv);
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Output r = run(runner, args);
    EXPECT_EQ(r.status, 1) << r.errors;
    ASSERT_FALSE(r.lines.empty()) << r.errors;
    const Strings log(r.lines.begin(), r.lines.end() - 1);
    if (c.every_line != nullptr) {
        EXPECT_FALSE(log.empty());
        EXPECT_THAT(log, testing::Each(std::string(c.every_line)));
    } else {
        EXPECT_EQ(log, c.log);
    }
    EXPECT_THAT(r.lines.back(), testing::MatchesRegex(c.verdict));
    EXPECT_LT(r.seconds, c.at_most);
    const auto verdicts = std::count_if(r.lines.begin(), r.lines.end(), [](const std::string &l) {
        return l.rfind("guest exited", 0) == 0 || l.rfind("guest did not exit", 0) == 0;
    });
    EXPECT_EQ(verdicts, 1) << "one unprefixed verdict line, the last";
}

const std::string spin_guest = build_dir + "/under/spin-guest";
const std::string busy_guest = build_dir + "/under/busy-guest";
const std::string impostor_guest = build_dir + "/under/impostor-guest";
const std::string in_hv = " in the hypervisor's code, CPL 0\\)";
const std::string at_hv = " at 0x[0-9a-f]{8} \\((do_|stop|log)[a-z_]*(\\+0x[0-9a-f]+)?\\)" + in_hv;

std::string debug_exit(const char *value, const char *status) {
    return std::string("guest did not exit \\(fail: debug_exit: the kernel wrote ") + value +
           " to port 0xf4 \\(isa-debug-exit\\): QEMU exits with status " + status + "\\)";
}

const Strings fifty_floods(50, "the trusting kernel floods its log");

INSTANTIATE_TEST_SUITE_P(
    Runs, Ending,
    testing::Values(
        EndingCase{"HaltWithInterruptsOff",
                   {},
                   {"do=halt"},
                   {},
                   "guest did not exit \\(fail: halt: 0x[0-9a-f]{8} \\(do_halt\\+0x1\\) with "
                   "interrupts disabled, in the hypervisor's code, CPL 0\\)",
                   5},
        EndingCase{"JumpToItself",
                   {},
                   {"do=spin"},
                   {},
                   "guest did not exit \\(fail: spin: 0x[0-9a-f]{8} \\(do_spin\\+0x1\\) in the "
                   "hypervisor's code, CPL 0\\)",
                   5},
        // Entered with a wrong EAX, the image panics and spins with interrupts disabled.
        EndingCase{"GuestPanics",
                   {},
                   {"do=wrong-magic"},
                   Strings(2, "entry:38: failed assertion `info->flags & MULTIBOOT_MEMORY'"),
                   "guest did not exit \\(fail: spin: 0x[0-9a-f]{8} \\(panic\\+0x[0-9a-f]+\\) in "
                   "the guest's code, CPL 0\\)",
                   5},
        EndingCase{"GuestSpins",
                   {"--image", spin_guest},
                   {},
                   {"spinning for ever"},
                   "guest did not exit \\(fail: spin: 0x00100010 \\(spin\\) in the guest's "
                   "code, CPL 0\\)",
                   5},
        EndingCase{"TripleFault",
                   {},
                   {"do=triple"},
                   {},
                   "guest did not exit \\(fail: triple_fault: the processor shut down on a "
                   "fault while delivering a double fault at 0x[0-9a-f]{8} \\(do_triple\\)" +
                       in_hv,
                   5},
        EndingCase{"GuestTripleFaults",
                   {"--image", build_dir + "/under/fault-guest"},
                   {},
                   {},
                   "guest did not exit \\(fail: triple_fault: the processor shut down on a "
                   "fault while delivering a double fault at 0x00100000 \\(_start\\) in the "
                   "guest's code, CPL 0\\)",
                   5},
        EndingCase{"Reset",
                   {},
                   {"do=reset"},
                   {},
                   "guest did not exit \\(fail: reset: the machine was reset \\(through the "
                   "keyboard controller, port 0xCF9 or a processor reset\\) at 0x[0-9a-f]{8} "
                   "\\(do_reset\\+0x4\\)" +
                       in_hv,
                   5},
        EndingCase{"DebugExit0", {}, {"do=exit-0"}, {}, debug_exit("0x0", "1"), 5},
        EndingCase{"DebugExit1", {}, {"do=exit-1"}, {}, debug_exit("0x1", "3"), 5},
        EndingCase{"DebugExit7f", {}, {"do=exit-7f"}, {}, debug_exit("0x7f", "255"), 5},
        // QEMU's exit((0xff << 1) | 1) is status 255 to the process, as 0x7f's.
        EndingCase{"DebugExitff", {}, {"do=exit-ff"}, {}, debug_exit("0xff", "255"), 5},
        EndingCase{"GuestDebugExit",
                   {"--image", build_dir + "/under/poweroff-guest"},
                   {},
                   {},
                   debug_exit("0x0", "1"),
                   5},
        EndingCase{"FloodToTheStopBudget",
                   {"--max-stops", "50"},
                   {"do=flood"},
                   fifty_floods,
                   "guest did not exit \\(fail: stop_budget: 50 stops" + at_hv,
                   5},
        EndingCase{"FloodToTheWallTime",
                   {"--timeout", "2", "--max-stops", "50000000"},
                   {"do=flood"},
                   {},
                   "guest did not exit \\(fail: time_budget: 2 s of wall time" + at_hv,
                   6,
                   "the trusting kernel floods its log"},
        EndingCase{"BusyToTheWallTime",
                   {"--timeout", "2", "--image", busy_guest},
                   {},
                   {"busy for ever"},
                   "guest did not exit \\(fail: time_budget: 2 s of wall time at 0x0010000[cd] "
                   "\\(busy(\\+0x1)?\\) in the guest's code, CPL 0\\)",
                   6},
        // Its translations are dropped and made again for ever; the run still ends on time
        // (QEMU's translation cache is bounded, its memory watched).
        EndingCase{"RewritesItsOwnCode",
                   {"--timeout", "2"},
                   {"do=rewrite"},
                   {},
                   "guest did not exit \\(fail: time_budget: 2 s of wall time at 0x[0-9a-f]{8} "
                   "in (code of neither file|the hypervisor's code), CPL 0\\)",
                   6},
        // The third stop is the third log line's marker, past which EIP has moved.
        EndingCase{"Stops",
                   {"--max-stops", "3"},
                   {},
                   {"Well, here I am!", "Starting pagepoke", "Setting up page directory"},
                   "guest did not exit \\(fail: stop_budget: 3 stops at 0x[0-9a-f]{8} "
                   "\\(sim_call\\+0x[0-9a-f]+\\) in the guest's code, CPL 0\\)",
                   10},
        // Neither the plain XCHG, nor the overwritten marker, nor the overwritten hv_exit
        // is taken: one line, then the spin.
        EndingCase{"NothingButTheRealMarker",
                   {"--image", impostor_guest},
                   {},
                   {"the one real line"},
                   "guest did not exit \\(fail: spin: 0x[0-9a-f]{8} \\(spin\\) in the guest's "
                   "code, CPL 0\\)",
                   5},
        EndingCase{"MemoryBound",
                   {"--max-memory", "16M"},
                   {},
                   {},
                   "guest did not exit \\(fail: memory_budget: QEMU's resident memory passed "
                   "16 MiB at .*\\)",
                   5},
        // The kernel calls the image's own hv_exit(1) at CPL 0 without running the test.
        EndingCase{"ForgedExit",
                   {},
                   {"do=forge-exit"},
                   {},
                   "guest exited with status 1 \\(fail: unearned_pass: the log lacks the "
                   "passing run's first line \"Well, here I am!\"\\)",
                   5},
        // A log line that reads like a verdict is printed as a log line.
        EndingCase{"ForgedVerdictLine",
                   {},
                   {"do=forge-verdict"},
                   {"log: guest exited with status 1 (pass)"},
                   "guest did not exit \\(fail: halt: 0x[0-9a-f]{8} \\(stop\\+0x1\\) with "
                   "interrupts disabled," +
                       in_hv,
                   5},
        EndingCase{"BytesFrom0x80",
                   {},
                   {"do=high-bytes"},
                   {"A\\xff\\xc3(B"},
                   "guest did not exit \\(fail: halt: .*\\)",
                   5}),
    [](const auto &info) { return info.param.name; });

// The same misbehaving kernel on the reference PC (hvsim --host with the image as its
// module) and on QEMU through the runner: the same log and final line, exit status 1 on
// both. Not in the table: an ending in the guest's code (the runner adds whose code it is
// and the privilege level, which hvsim gives only for code that is not the guest's, as its
// two hypervisors' lines agree there), a triple fault (QEMU's log does not name the vector the PC
// names), a reset (the PC names the port as a triple_fault, the runner says reset: QEMU's
// log does not name the port), and the floods and the rewriting loop, which end at each
// road's own budget.
class SameOnBothPcs : public testing::TestWithParam<const char *> {};

TEST_P(SameOnBothPcs, GivesOneLogAndOneFinalLine) {
    const std::string word = std::string("do=") + GetParam();
    const Output pc = run(build_dir + "/hvsim", {"--host", "--mem", "128M", trusting_hv, "--module",
                                                 build_dir + "/pagepoke", "--cmdline", word});
    const Output qemu = run(runner, {"--timeout", "30", trusting_hv, word});
    EXPECT_EQ(pc.status, 1) << pc.errors;
    EXPECT_EQ(qemu.status, 1) << qemu.errors;
    ASSERT_FALSE(pc.lines.empty()) << pc.errors;
    ASSERT_FALSE(qemu.lines.empty()) << qemu.errors;
    EXPECT_EQ(pc.lines.back(), qemu.lines.back());
    EXPECT_EQ(pc.lines, qemu.lines);
}

INSTANTIATE_TEST_SUITE_P(Endings, SameOnBothPcs,
                         testing::Values("halt", "spin", "exit-0", "exit-1", "exit-7f", "exit-ff",
                                         "forge-exit", "forge-verdict", "high-bytes"),
                         [](const auto &info) {
                             std::string name;
                             for (const char *c = info.param; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

// The suite under a bug on every road, with --tap and --junit: one test case per check, the
// two checks the bug breaks failing with what they expected and saw, the verdict line last,
// and the same JUnit file from each road.
TEST(TestCases, OnePerCheckOnEveryRoad) {
    const std::string suite = build_dir + "/pagepoke-suite", dir = test_dir().string();
    const std::string hvsim = build_dir + "/hvsim", hvkernel = build_dir + "/hvkernel";
    const std::vector<std::pair<std::string, Strings>> roads = {
        {hvsim, {suite, "--hv-bug", "no-directory-flush", "--tap", "--junit", dir + "/0.xml"}},
        {hvsim,
         {"--host", hvkernel, "--module", suite, "--cmdline", "hvbug=no-directory-flush", "--tap",
          "--junit", dir + "/1.xml"}},
        {runner,
         {"--image", suite, "--tap", "--junit", dir + "/2.xml", hvkernel,
          "hvbug=no-directory-flush"}}};
    std::vector<std::string> junit;
    for (size_t i = 0; i < roads.size(); ++i) {
        const Output r = run(roads[i].first, roads[i].second);
        EXPECT_EQ(r.status, 1) << r.errors;
        ASSERT_GT(r.lines.size(), 95u) << r.errors;
        EXPECT_EQ(r.lines.front(), "TAP version 13");
        EXPECT_EQ(r.lines.back(), "guest exited with status -20 (fail: a paging check failed)");
        EXPECT_THAT(r.lines, testing::Contains("1..95"));
        const auto cases = std::count_if(r.lines.begin(), r.lines.end(), [](const auto &l) {
            return l.rfind("ok ", 0) == 0 || l.rfind("not ok ", 0) == 0;
        });
        EXPECT_EQ(cases, 95);
        EXPECT_THAT(r.lines, testing::Contains("not ok 79 - directory switch: a second directory "
                                               "shows its translations at once"));
        EXPECT_THAT(r.lines, testing::Contains("#   expected 0xf000006d, saw 0xf000006c"));
        std::ifstream f(dir + "/" + std::to_string(i) + ".xml");
        junit.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    EXPECT_THAT(junit[0], testing::HasSubstr("<testsuite name=\"pagepoke-suite\" tests=\"95\" "
                                             "failures=\"2\">"));
    EXPECT_THAT(junit[0], testing::HasSubstr("name=\"81 - directory switch: the same directory "
                                             "handed over again shows its rewritten entries\">"));
    EXPECT_EQ(junit[1], junit[0]);
    EXPECT_EQ(junit[2], junit[0]);
}

// The plain image: one case, its verdict.
TEST(TestCases, TheVerdictOfThePlainImage) {
    const Output r = run(
        runner, {"--tap", "--junit", test_dir().string() + "/run.xml", build_dir + "/examplehv"});
    EXPECT_EQ(r.status, 0) << r.errors;
    ASSERT_FALSE(r.lines.empty()) << r.errors;
    EXPECT_THAT(r.lines, testing::Contains("1..1"));
    EXPECT_THAT(r.lines, testing::Contains("ok 1 - the run's verdict"));
    EXPECT_THAT(r.lines, testing::Contains("# Pagepoke passed"));
    EXPECT_EQ(r.lines.back(), "guest exited with status 1 (pass)");
}

struct UsageCase {
    const char *name;
    Strings args;
    const char *message;
};

void PrintTo(const UsageCase &c, std::ostream *os) {
    *os << c.name;
}

class Usage : public testing::TestWithParam<UsageCase> {};

// A copy of the image cut inside its program headers.
std::string truncated_image() {
    const std::filesystem::path path =
        std::filesystem::path(build_dir) / "under-runs" / "truncated";
    std::filesystem::create_directories(path.parent_path());
    std::ifstream in(build_dir + "/pagepoke", std::ios::binary);
    std::string head(200, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(path, std::ios::binary) << head;
    return path.string();
}

TEST_P(Usage, ExitsWithTwoAndSaysWhy) {
    truncated_image();
    const Output r = run(runner, GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_NE(r.errors.find(GetParam().message), std::string::npos) << r.errors;
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << "one line: " << r.errors;
}

const std::string not_elf = std::string(PAGEPOKE_SOURCE_DIR) + "/scripts/grub.cfg";
const std::string truncated = build_dir + "/under-runs/truncated";

INSTANTIATE_TEST_SUITE_P(
    Errors, Usage,
    testing::Values(
        UsageCase{"NoHypervisor", {}, "no hypervisor kernel"},
        UsageCase{"UnknownOption", {"--fast", trusting_hv}, "unknown option --fast"},
        UsageCase{"OptionAfterTheKernel",
                  {trusting_hv, "--fast"},
                  "unknown option --fast after the kernel path; to pass it to the kernel, put "
                  "the kernel's words after --"},
        UsageCase{"TimeoutNotADuration",
                  {"--timeout", "soon", trusting_hv},
                  "--timeout needs a duration: seconds, or with a unit ms, s or min, not 'soon'"},
        UsageCase{"TimeoutZero",
                  {"--timeout", "0", trusting_hv},
                  "--timeout needs a duration above zero"},
        UsageCase{"TimeoutZeroSeconds", {trusting_hv, "--timeout", "0s"}, "above zero"},
        UsageCase{"ZeroStops", {"--max-stops", "0", trusting_hv}, "--max-stops"},
        UsageCase{"MemNotASize", {"--mem", "lots", trusting_hv}, "--mem needs a size"},
        UsageCase{"MemTooSmall", {"--mem", "64K", trusting_hv}, "--mem needs whole MiB"},
        UsageCase{"MissingValue", {"--json"}, "--json needs a value"},
        UsageCase{"JsonUnwritable",
                  {"--json", "/nonexistent/folder/run.json", trusting_hv},
                  "--json /nonexistent/folder/run.json: No such file or directory"},
        UsageCase{"JunitUnwritable",
                  {"--junit", "/nonexistent/folder/run.xml", trusting_hv},
                  "--junit /nonexistent/folder/run.xml: No such file or directory"},
        UsageCase{
            "MissingHypervisor", {"/nonexistent/kernel"}, "/nonexistent/kernel: No such file"},
        UsageCase{"MissingImage", {"--image", "/nonexistent/image", trusting_hv}, "No such file"},
        UsageCase{"HypervisorNotElf", {not_elf}, "not a 32-bit ELF file"},
        UsageCase{"ImageNotElf", {"--image", not_elf, trusting_hv}, "not a 32-bit ELF file"},
        UsageCase{"ImageTruncated",
                  {"--image", truncated, trusting_hv},
                  "a truncated or malformed ELF file"}),
    [](const auto &info) { return info.param.name; });

TEST(Runner, HelpPrintsTheUsage) {
    const Output r = run(runner, {"--help"});
    EXPECT_EQ(r.status, 0) << r.errors;
    ASSERT_GT(r.lines.size(), 10u);
    EXPECT_THAT(r.lines[0], testing::StartsWith("pagepoke-under:"));
    EXPECT_THAT(r.lines, testing::Contains(testing::StartsWith("Usage: scripts/pagepoke-under")));
    EXPECT_THAT(r.lines, testing::Contains(testing::HasSubstr("--max-memory SIZE")));
}

// The runner's options after the kernel path, with sizes and durations as hvsim takes them.
TEST(Runner, TakesItsOptionsAfterTheKernelPath) {
    const std::filesystem::path file = test_dir() / "run.json";
    std::filesystem::remove(file);
    const Output r = run(runner, {trusting_hv, "some=words", "--json", file.string(), "--timeout",
                                  "20s", "--mem", "128M", "more=words"});
    EXPECT_EQ(r.status, 1) << r.errors;
    ASSERT_FALSE(r.lines.empty()) << r.errors;
    EXPECT_EQ(r.lines.back(), "guest exited with status -11 (fail: a probe value was missing)");
    EXPECT_TRUE(std::filesystem::exists(file));
}

// After "--" every word is the kernel's: the runner writes no JSON.
TEST(Runner, LeavesWordsAfterTheDoubleDashToTheKernel) {
    const std::filesystem::path file = test_dir() / "run.json";
    std::filesystem::remove(file);
    const Output r = run(runner, {trusting_hv, "--", "--json", file.string()});
    EXPECT_EQ(r.status, 1) << r.errors;
    ASSERT_FALSE(r.lines.empty()) << r.errors;
    EXPECT_EQ(r.lines.back(), "guest exited with status -11 (fail: a probe value was missing)");
    EXPECT_FALSE(std::filesystem::exists(file));
}

// On a terminal (script's pseudo-terminal) the verdict is red for a failure, and NO_COLOR
// turns the colour off; through a pipe there is none.
TEST(Runner, ColoursTheVerdictOnlyOnATerminal) {
    const std::string command = quote(runner) + " " + quote(trusting_hv) + " do=exit-0";
    const Output coloured = run("script", {"-qefc", command, "/dev/null"});
    ASSERT_FALSE(coloured.lines.empty()) << coloured.errors;
    EXPECT_THAT(coloured.lines.back(), testing::HasSubstr("\033[31mguest did not exit (fail: "
                                                          "debug_exit"));
    const Output plain = run("env", {"NO_COLOR=1", "script", "-qefc", command, "/dev/null"});
    ASSERT_FALSE(plain.lines.empty()) << plain.errors;
    EXPECT_THAT(plain.lines.back(), testing::StartsWith("guest did not exit (fail: debug_exit"));
    EXPECT_EQ(plain.lines.back().find('\033'), std::string::npos);
    const Output piped = run(runner, {trusting_hv, "do=exit-0"});
    ASSERT_FALSE(piped.lines.empty());
    EXPECT_EQ(piped.lines.back().find('\033'), std::string::npos);
}

} // namespace
