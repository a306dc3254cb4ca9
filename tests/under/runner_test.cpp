// scripts/pagepoke-under with hypervisor kernels that know nothing of the simulation log:
// the log and the verdict must come out of the runner alone, worded as the reference
// machine words them, and a run that never exits must end by the budget.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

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

// Runs that never exit end by the budget or with the machine, with the last lines and where
// the machine is.
struct NoExitCase {
    const char *name;
    Strings options;
    Strings log;
    const char *verdict; // a regular expression
};

void PrintTo(const NoExitCase &c, std::ostream *os) {
    *os << c.name;
}

class NoExit : public testing::TestWithParam<NoExitCase> {};

TEST_P(NoExit, EndsTheRunAndSaysWhere) {
    Strings args = GetParam().options;
    args.push_back(trusting_hv);
    const Output r = run(runner, args);
    EXPECT_EQ(r.status, 1) << r.errors;
    ASSERT_FALSE(r.lines.empty()) << r.errors;
    EXPECT_EQ(Strings(r.lines.begin(), r.lines.end() - 1), GetParam().log);
    EXPECT_THAT(r.lines.back(), testing::MatchesRegex(GetParam().verdict));
}

const std::string spin_guest = build_dir + "/under/spin-guest";
const std::string impostor_guest = build_dir + "/under/impostor-guest";

INSTANTIATE_TEST_SUITE_P(
    Runs, NoExit,
    testing::Values(
        NoExitCase{"WallTime",
                   {"--timeout", "2", "--image", spin_guest},
                   {"spinning for ever"},
                   "guest did not exit \\(fail: time_budget: 2 s of wall time at 0x00100010 "
                   "\\(spin\\) in the guest's code, CPL 0\\)"},
        // The third stop is the third log line's marker, past which EIP has moved.
        NoExitCase{"Stops",
                   {"--max-stops", "3"},
                   {"Well, here I am!", "Starting pagepoke", "Setting up page directory"},
                   "guest did not exit \\(fail: stop_budget: 3 stops at 0x[0-9a-f]{8} "
                   "\\(sim_call\\+0x[0-9a-f]+\\) in the guest's code, CPL 0\\)"},
        // Neither the plain XCHG, nor the overwritten marker, nor the overwritten hv_exit
        // is taken: one line, then the spin.
        NoExitCase{"NothingButTheRealMarker",
                   {"--timeout", "2", "--image", impostor_guest},
                   {"the one real line"},
                   "guest did not exit \\(fail: time_budget: 2 s of wall time at 0x[0-9a-f]{8} "
                   "\\(spin\\) in the guest's code, CPL 0\\)"},
        // No handler for the invalid instruction: the machine triple-faults at once.
        NoExitCase{"TripleFault",
                   {"--image", build_dir + "/under/fault-guest"},
                   {},
                   "guest did not exit \\(fail: machine_stopped: the machine shut down \\(a "
                   "triple fault or a shutdown request\\) at 0x00100000 \\(_start\\) in the "
                   "guest's code, CPL 0\\)"},
        NoExitCase{"QemuEnds",
                   {"--image", build_dir + "/under/poweroff-guest"},
                   {},
                   "guest did not exit \\(fail: qemu_exited: QEMU ended the run .*\\)"}),
    [](const auto &info) { return info.param.name; });

struct UsageCase {
    const char *name;
    Strings args;
    const char *message;
};

void PrintTo(const UsageCase &c, std::ostream *os) {
    *os << c.name;
}

class Usage : public testing::TestWithParam<UsageCase> {};

TEST_P(Usage, ExitsWithTwoAndSaysWhy) {
    const Output r = run(runner, GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_NE(r.errors.find(GetParam().message), std::string::npos) << r.errors;
}

const std::string not_elf = std::string(PAGEPOKE_SOURCE_DIR) + "/scripts/grub.cfg";

INSTANTIATE_TEST_SUITE_P(
    Errors, Usage,
    testing::Values(
        UsageCase{"NoHypervisor", {}, "no hypervisor kernel"},
        UsageCase{"UnknownOption", {"--fast", trusting_hv}, "unknown option --fast"},
        UsageCase{
            "TimeoutNotANumber", {"--timeout", "soon", trusting_hv}, "--timeout needs a number"},
        UsageCase{"ZeroStops", {"--max-stops", "0", trusting_hv}, "--max-stops"},
        UsageCase{"MissingValue", {"--json"}, "--json needs a value"},
        UsageCase{"HypervisorNotElf", {not_elf}, "not a 32-bit ELF file"},
        UsageCase{"ImageNotElf", {"--image", not_elf, trusting_hv}, "not a 32-bit ELF file"}),
    [](const auto &info) { return info.param.name; });

} // namespace
