// Hostile guests (guests/hostile_guest.S) and hostile inputs against the hvsim program: each
// run ends as it must, in bounded memory and time, and blames the right instruction.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>

#include "hvsim/hypervisor/hypervisor.h"
#include "tests/hvsim/child_run.h"
#include "tests/hvsim/host_boot.h"

namespace hvsim::testing {
namespace {

// Far above what a bounded run takes and far below a runaway (GB): a run keeps at most a
// few MiB of each record and the engine's buffer of translated code, which the machine
// empties now and then, up to 128 MiB; writing the records as JSON takes some hundreds of
// MiB more.
constexpr long rss_bound_kb = 256 * 1024, json_rss_bound_kb = 1024 * 1024;
constexpr double slack_seconds = 8;

constexpr uint32_t with_handlers = 0x100; // the guest registers handler V: exit 0x100 + V

struct HostileCase {
    const char *name;
    uint32_t scenario; // --frames
    std::vector<std::string> args;
    bool keeps_output;  // false: the output floods, so it goes to /dev/null
    int exit_status;    // of the program
    const char *expect; // in the output's last line (or the JSON summary)
};

// Floods end at a one-second budget; traps and faults end by themselves.
const HostileCase hostile_cases[] = {
    {"LogFloodWithJson", 1, {"--time-budget", "1", "--json"}, false, 1, "time_budget"},
    {"LogFlood", 1, {"--time-budget", "1"}, false, 1, ""},
    {"HypercallFlood", 2, {"--time-budget", "1"}, true, 1, "time_budget"},
    {"HypercallFloodWithTrace", 2, {"--time-budget", "1", "--trace"}, false, 1, ""},
    {"HypercallEveryOperation", 3, {"--time-budget", "1"}, true, 1, "time_budget"},
    {"HypercallEveryOperationWithJson",
     3,
     {"--time-budget", "1", "--json"},
     true,
     1,
     "time_budget"},
    {"PortFloodWithJson", 4, {"--time-budget", "1", "--json"}, true, 1, "time_budget"},
    {"UnreadableLogTexts", 5, {"--time-budget", "1", "--json"}, true, 1, "time_budget"},
    {"InstructionBudget",
     2,
     {"--instruction-budget", "100000"},
     true,
     1,
     "instruction_budget: 10000"},
    // A trap names its own instruction, not the one after it. Addresses are bare and only
    // the instructions of the rule book are named (kernel/hv/hv_rules.h), as hvkernel
    // writes them; the symbol and the whole instruction are in a note before the verdict.
    {"Int3", 6, {}, true, 1, "(vector 3) in the kernel context at 0x%at_int3%: int3"},
    {"Into", 7, {}, true, 1, "(vector 4) in the kernel context at 0x%at_into%: into"},
    {"IntN", 8, {}, true, 1, "(vector 64) in the kernel context at 0x%at_int40%: int 0x40"},
    {"Int3Delivered", 6 | with_handlers, {}, true, 1, "status 259"},
    {"IntoDelivered", 7 | with_handlers, {}, true, 1, "status 260"},
    {"IntNDelivered", 8 | with_handlers, {}, true, 1, "status 320"},
    // What a 32-bit processor does with them at CPL 3.
    {"Sysenter",
     10,
     {},
     true,
     1,
     "(vector 13, error code 0x0) in the kernel context at 0x%at_sysenter%: "
     "sysenter"},
    {"Syscall", 11, {}, true, 1, "(vector 6) in the kernel context at 0x%at_syscall%: syscall"},
    {"SoftwareInt14",
     12,
     {},
     true,
     1,
     "software interrupt 14 with no handler (vector 14) in the kernel context at 0x%at_int14%"},
    {"Rdpmc",
     14,
     {},
     true,
     1,
     "(vector 13, error code 0x0) in the kernel context at 0x%at_rdpmc%: rdpmc"},
    {"SysenterDelivered", 10 | with_handlers, {}, true, 1, "status 269"},
    {"SyscallDelivered", 11 | with_handlers, {}, true, 1, "status 262"},
    {"SoftwareInt14Delivered", 12 | with_handlers, {}, true, 1, "status 270"},
    {"NullDataSegmentDelivered", 13 | with_handlers, {}, true, 1, "status 269"},
    {"RdpmcDelivered", 14 | with_handlers, {}, true, 1, "status 269"},
    // Code written through the stack runs as written: the pushed 0xFF bytes are no
    // instruction, in the block that pushes them and in a routine translated before.
    // 100,000 round trips between the user and kernel contexts end by themselves.
    {"IretRoundTrips", 19, {}, true, 1, "guest exited with status 25"},
    {"StackPushesOverTheRunningBlock",
     17,
     {},
     true,
     1,
     "invalid opcode with no handler (vector 6) in the kernel context at 0x%at_stack_code%"},
    {"StackPushesOverATranslatedRoutine",
     18,
     {},
     true,
     1,
     "invalid opcode with no handler (vector 6) in the kernel context at 0x%stack_routine_at%"},
};

// "%symbol%" in an expectation stands for the symbol's address in eight hex digits.
std::string with_addresses(std::string text, const ElfImage &image) {
    for (size_t at; (at = text.find('%')) != std::string::npos;) {
        size_t end = text.find('%', at + 1);
        std::string name = text.substr(at + 1, end - at - 1);
        auto address = image.symbol(name);
        EXPECT_TRUE(address) << name;
        text.replace(at, end - at + 1, fmt::format("{:08x}", address.value_or(0)));
    }
    return text;
}

// A marker in a tight loop has its block translated again at every call. Left to itself,
// the engine's buffer of translated code grew by tens of MiB a second and the process
// crashed when the buffer filled, about half a minute in: a long flood must end at its
// budget, in bounded memory, like a short one.
TEST(HostileGuestLong, ALogFloodOfHalfAMinuteEndsAtItsBudgetInBoundedMemory) {
    ChildRun run = run_child({guest_path("hostile_guest"), "--frames", "1", "--time-budget", "40"},
                             false, std::chrono::seconds(120));
    EXPECT_FALSE(run.killed) << "ran for ever";
    EXPECT_EQ(run.status, 1) << "the program must end at its budget, not crash: " << run.err;
    EXPECT_LT(run.peak_rss_kb, rss_bound_kb);
    EXPECT_LT(run.seconds, 40 + slack_seconds);
}

void PrintTo(const HostileCase &c, std::ostream *os) {
    *os << c.name;
}

class HostileGuest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileGuest, EndsAsItMustInBoundedMemoryAndTime) {
    const HostileCase &c = GetParam();
    const std::string guest = guest_path("hostile_guest");
    std::vector<std::string> args = {guest, "--frames", std::to_string(c.scenario)};
    std::string json;
    for (const std::string &a : c.args) {
        args.push_back(a);
        if (a == "--json")
            args.push_back(json = temp_path(std::string("hostile_") + c.name + ".json"));
    }
    ChildRun run = run_child(args, c.keeps_output);
    EXPECT_FALSE(run.killed) << "ran for ever";
    EXPECT_EQ(run.status, c.exit_status) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_LT(run.peak_rss_kb, json.empty() ? rss_bound_kb : json_rss_bound_kb);
    EXPECT_LT(run.seconds, 1 + slack_seconds);
    const std::string expect = with_addresses(c.expect, ElfImage::load_file(guest));
    if (c.keeps_output)
        EXPECT_NE(last_line(run.out).find(expect), std::string::npos) << run.out.substr(0, 2000);
    if (!json.empty()) {
        std::ifstream in(json);
        nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "the JSON file does not parse";
        EXPECT_NE(j["summary"].get<std::string>().find(expect), std::string::npos) << j["summary"];
        std::remove(json.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileGuest, ::testing::ValuesIn(hostile_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Beside the rule book's verdict, the built-in hypervisor names what only it can know: the
// guest's symbol at the blamed address and the whole instruction.
TEST(HostileGuestText, TheNoteBeforeTheVerdictNamesTheSymbolAndTheWholeInstruction) {
    const std::string guest = guest_path("hostile_guest");
    const ElfImage image = ElfImage::load_file(guest);
    struct Case {
        const char *scenario, *symbol, *instruction;
    } cases[] = {{"6", "at_int3", "int3"}, {"13", "at_null_ds", "mov eax, dword ptr [0x"}};
    for (const Case &c : cases) {
        ChildRun run = run_child({guest, "--frames", c.scenario});
        EXPECT_EQ(run.status, 1) << run.err;
        const std::string note =
            fmt::format("hvsim: the instruction at 0x{:08x} ({}): {}",
                        image.symbol(c.symbol).value_or(0), c.symbol, c.instruction);
        EXPECT_NE(run.out.find(note), std::string::npos) << run.out;
    }
}

// However much a block costs (here 65,536 marker sites, each with its hook), the clock is
// looked at often enough for the budget to hold.
TEST(HostileGuestTime, TheBudgetHoldsOverManyMarkerSites) {
    ChildRun run = run_child({guest_path("marker_sites_guest"), "--time-budget", "1"});
    EXPECT_FALSE(run.killed);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(last_line(run.out).find("time_budget: 1000 ms of wall time used"), std::string::npos)
        << run.out;
    EXPECT_LT(run.seconds, 1 + slack_seconds);
    EXPECT_LT(run.peak_rss_kb, rss_bound_kb);
}

// The code points of a JSON string, each one byte of the guest's text.
std::string bytes_of(const nlohmann::json &text) {
    std::string utf8 = text.get<std::string>(), out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += char(c);
        } else {
            EXPECT_EQ(c & 0xFE, 0xC2) << "a code point above U+00FF";
            out += char(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        }
    }
    return out;
}

TEST(HostileGuestText, BytesFromTheGuestSurviveTheJsonAndThePrintedLog) {
    const std::string json = temp_path("hostile_high_bytes.json");
    ChildRun run =
        run_child({guest_path("hostile_guest"), "--frames", "9", "--json", json, "--trace"});
    EXPECT_EQ(run.status, 0) << "a passing guest passes, --json or not: " << run.err;
    const std::string logged("caf\xe9 \xff\x80\\x80", 11), name("k\xc3\x28\xfe", 4);
    std::ifstream in(json);
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    ASSERT_EQ(j["log"].size(), 1u);
    EXPECT_EQ(bytes_of(j["log"][0]), logged);
    EXPECT_EQ(bytes_of(j["kernel_name"]), name);
    EXPECT_EQ(bytes_of(j["simulator_operations"][0]["text"]), logged);
    // With --trace the log line stands in the one stream, as operation 2's text.
    EXPECT_NE(run.out.find("\"caf\\xe9 \\xff\\x80\\\\x80\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"k\\xc3(\\xfe\""), std::string::npos) << run.out;
    std::remove(json.c_str());
}

TEST(HostileGuestText, AWriteErrorOnTheOutputIsAnErrorEnding) {
    std::ofstream probe("/dev/full");
    if (!probe)
        GTEST_SKIP() << "no /dev/full";
    const std::string cmd = std::string(HVSIM_PROGRAM) + " " + guest_path("hostile_guest") +
                            " --frames 9 >/dev/full 2>/dev/null";
    int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
}

// Host memory running out inside a hook (here: the platform's port hook) must not cross
// the engine's C frames: the run ends as an internal error.
struct ExhaustedPlatform : MultibootPlatform {
    bool on_port(Machine &, PortAccess &) override { throw std::bad_alloc(); }
};

TEST(HostileGuestText, AllocationFailureInAHookEndsTheRunAsAnInternalError) {
    Machine m;
    m.load(ElfImage::load_file(guest_path("basic_guest")));
    ExhaustedPlatform p;
    m.boot(p);
    m.set_reg(UC_X86_REG_EIP, *m.symbol("trace_order"));
    Result r = m.run();
    EXPECT_EQ(r.reason, EndReason::internal_error);
    EXPECT_EQ(r.summary, "internal error: out of host memory");
}

// Every record stops at its byte bound, texts included, and says so once.
TEST(HostileGuestText, RecordsKeepToTheirByteBoundTextsIncluded) {
    GuestConfig c;
    c.frames = 1; // the log flood
    c.machine.record_bytes = 64 << 10;
    c.machine.instruction_budget = 200000;
    Machine m(c.machine);
    m.load(ElfImage::load_file(guest_path("hostile_guest")));
    Hypervisor hv(c);
    m.boot(hv);
    Result r = m.run();
    ASSERT_EQ(r.reason, EndReason::instruction_budget) << r.summary;
    size_t log_bytes = 0, op_bytes = 0;
    for (const std::string &line : r.log)
        log_bytes += line.size();
    for (const SimOp &op : r.sim_ops)
        op_bytes += op.text ? op.text->size() : 0;
    EXPECT_GT(r.log.size(), 0u);
    EXPECT_LE(log_bytes, c.machine.record_bytes);
    EXPECT_LE(op_bytes, c.machine.record_bytes);
    EXPECT_GT(r.log_dropped, 0u);
    EXPECT_GT(r.sim_ops_dropped, 0u);
    EXPECT_EQ(
        std::count(r.diagnostics.begin(), r.diagnostics.end(),
                   "more than 65536 bytes of log lines: the later ones are counted, not kept"),
        1);
}

// Inputs that are not files to read whole: each refused in one line, before it is read.
TEST(HostileInput, FilesThatAreNotRegularOrTooLargeAreRefusedInOneLine) {
    const std::string fifo = temp_path("hostile_fifo");
    const std::string large = temp_path("hostile_large");
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    { std::ofstream f(large); }
    ASSERT_EQ(truncate(large.c_str(), 33 << 20), 0) << "a sparse file past 32 MiB";
    const std::string guest = guest_path("basic_guest");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{fifo}, fifo + ": cannot read the file: not a regular file"},
        {{"/dev/zero"}, "/dev/zero: cannot read the file: not a regular file"},
        {{HVSIM_GUEST_DIR}, std::string(HVSIM_GUEST_DIR) + ": cannot read the file: a directory"},
        {{large}, large + ": the file is 34603008 bytes, more than the 33554432 bytes"},
        {{"--host", guest, "--module", fifo}, fifo + ": cannot read the module: not a regular"},
        {{"--host", guest, "--module", "/dev/zero"}, "/dev/zero: cannot read the module: not a"},
        {{"--host", guest, "--mem", "32M", "--module", large},
         large + ": the module is 34603008 bytes"},
        {{"--host", guest, "--mem", "64M", "--module", large + "=big", "--module", large},
         large + ": module of 34603008 bytes does not fit in guest memory"},
    };
    for (const Case &c : cases) {
        ChildRun run = run_child(c.args, true, std::chrono::seconds(20));
        EXPECT_FALSE(run.killed) << c.message;
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_EQ(run.err.find(c.message), 7u) << run.err; // after "hvsim: "
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_LT(run.peak_rss_kb, 100 * 1024) << c.message;
    }
    std::remove(fifo.c_str());
    std::remove(large.c_str());
}

// Module names that together outgrow the loader's low area (one argument may hold at most
// 128 KiB).
// The module names lie after the kernel: two of 100,000 bytes do not fit in the 112 KiB
// that 1152 KiB of memory leaves after it.
std::vector<std::string> names_past_the_memory(const std::string &guest, const std::string &file) {
    std::vector<std::string> args = {"--host", guest, "--mem", "1152K"};
    for (int i = 0; i < 2; ++i)
        args.insert(args.end(), {"--module", file + "=" + std::string(100000, 'n')});
    return args;
}

TEST(HostileInput, DiagnosticsSayWhatIsWrongInOneLine) {
    std::string elf = read_whole(guest_path("basic_guest"));
    const std::string version0 = temp_path("hostile_version0");
    elf[6] = 0; // EI_VERSION
    std::ofstream(version0, std::ios::binary) << elf;
    const std::string name = temp_path("hostile_module");
    std::ofstream(name) << "m";
    const std::string guest = guest_path("basic_guest");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{version0}, version0 + ": ELF version 0 in the identification bytes"},
        {{guest, "--no-such-option"}, "The following argument was not expected: --no-such-option"},
        {names_past_the_memory(guest, name), "no room for the loader's module names (100001 "
                                             "bytes at 0x"},
        {{guest, "--time-budget", "soon"}, "--time-budget soon: not a wall time"},
        {{guest, "--mem", "1M"}, guest + ": segment at"},
    };
    for (const Case &c : cases) {
        ChildRun run = run_child(c.args, true, std::chrono::seconds(20));
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    std::remove(version0.c_str());
    std::remove(name.c_str());
}

} // namespace
} // namespace hvsim::testing

namespace hvsim::testing {
namespace {

// The same stack-written code under hvkernel on the reference PC: the pushed bytes run
// there too, and the verdict names the instruction where they start.
TEST(HostileGuestOnThePc, StackWrittenCodeRunsAsWritten) {
    const std::string guest = guest_path("hostile_guest");
    const ElfImage image = ElfImage::load_file(guest);
    for (auto [scenario, at] : {std::pair{17, "at_stack_code"}, {18, "stack_routine_at"}}) {
        ChildRun run = run_child({"--host", "--mem", "128M", HVKERNEL_IMAGE, "--module", guest,
                                  "--cmdline", fmt::format("frames={}", scenario)},
                                 true);
        EXPECT_FALSE(run.killed) << "ran for ever";
        const std::string expect =
            with_addresses("invalid opcode with no handler (vector 6) in the kernel context at "
                           "0x%" +
                               std::string(at) + "%",
                           image);
        EXPECT_NE(run.out.find(expect), std::string::npos) << scenario << ": " << run.out;
    }
}

} // namespace
} // namespace hvsim::testing
