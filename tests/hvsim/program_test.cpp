// The hvsim program over the host boot: output, --json, --screen, --help and usage errors.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hvsim/result/report.h"
#include "tests/hvsim/host_boot.h"

namespace hvsim::testing {
namespace {

TEST(Program, HostBootPrintsSummaryScreenAndJson) {
    std::string json_path = temp_path("hvsim_result.json");
    std::string module = temp_path("hvsim_module");
    std::ofstream(module) << "module";
    // Options with values may stand before the image.
    Program p = run_program("--host --json " + json_path + " --module " + module +
                            "=first --module " + module + " --cmdline 'a b=c' " +
                            guest_path("basic_guest") + " --screen --mem 8M");
    EXPECT_EQ(p.status, 0) << p.err;
    // The guest never wrote the screen; the summary comes after it, the final line.
    ASSERT_EQ(p.out.rfind("(screen blank)\n", 0), 0u) << p.out;
    std::string summary = p.out.substr(15, p.out.size() - 16);
    EXPECT_EQ(summary.rfind("machine spins at 0x", 0), 0u) << p.out;
    EXPECT_NE(summary.find("(entry_spin)"), std::string::npos);
    EXPECT_EQ(p.out.back(), '\n');
    EXPECT_EQ(std::count(p.out.begin(), p.out.end(), '\n'), 2) << p.out;
    std::ifstream in(json_path);
    nlohmann::json j = nlohmann::json::parse(in);
    EXPECT_EQ(j["reason"], "spin");
    EXPECT_EQ(j["summary"], summary);
    EXPECT_EQ(j["registers"]["cs"], 0x10);
    EXPECT_EQ(j["screen"].size(), 25u);
    std::remove(json_path.c_str());
    std::remove(module.c_str());
}

// A repeatable option takes one value per occurrence, so the image may follow it.
TEST(Program, RepeatableOptionsTakeOneValueBeforeTheImage) {
    std::string module = temp_path("hvsim_one_module");
    std::ofstream(module) << "m";
    const std::pair<std::string, std::string> cases[] = {
        {"--host --module " + module + " " + guest_path("basic_guest") + " --screen",
         "machine spins at 0x"},
        {"--hv-bug stale-tlb " + guest_path("hv_guest") + " --screen",
         "guest exited with status 24589"},
    };
    for (const auto &[args, first] : cases) {
        Program p = run_program(args);
        EXPECT_EQ(p.out.rfind("(screen blank)\n" + first, 0), 0u) << args << ": " << p.out << p.err;
        EXPECT_EQ(std::count(p.out.begin(), p.out.end(), '\n'), 2) << "blank screen and summary";
    }
    std::remove(module.c_str());
}

TEST(Program, LogEntriesPrintOnOneLineEach) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\n***** Double fault!\n", "\\n***** Double fault!\\n"},
        {"tab\there\r", "tab\\there\\r"},
        {"back\\slash", "back\\\\slash"},
        {std::string("bell\x07\x7f", 6), "bell\\x07\\x7f"},
        {"\xe9t\xe9", "\\xe9t\\xe9"},
        {std::string("\x80\xff\0z", 4), "\\x80\\xff\\x00z"},
    };
    for (const auto &[text, line] : cases)
        EXPECT_EQ(escape_line(text), line) << text;
}

TEST(Program, TraceListsPortsSimulatorOperationsAndPlatformEventsInProgramOrder) {
    HostBoot b("basic_guest");
    b.start_at("trace_order");
    Result r = b.machine.run();
    ASSERT_EQ(r.sim_ops.size(), 2u) << r.summary;
    EXPECT_EQ(r.sim_ops[0].ports_before, 1u);
    EXPECT_EQ(r.sim_ops[0].text, "hello, machine");
    EXPECT_EQ(r.sim_ops[1].ports_before, 3u);
    EXPECT_EQ(r.sim_ops[1].text, std::nullopt);
    const std::string op2 = fmt::format(
        "simulator operation 2 ecx=0x{:08x} edx=0x00000000 at 0x{:08x} \"hello, machine\"",
        b.sym("hello"), r.sim_ops[0].eip);
    const std::string op0 =
        fmt::format("simulator operation 0 ecx=0x{:08x} edx=0x00000000 at 0x{:08x}", b.sym("hello"),
                    r.sim_ops[1].eip);
    const std::string out1 = "port out 0x0080 size 1 value 0x01",
                      out2 = "port out 0x0080 size 1 value 0x02";
    EXPECT_EQ(ordered_trace(r), (std::vector<std::string>{out1, op2, out2, out2, op0}));
    // A platform's events go where they happened, before records at the same position.
    const std::vector<TraceLine> events = {
        {0, 0, "first"}, {2, 1, "between the ports"}, {3, 1, "before op 0"}, {3, 2, "last"}};
    EXPECT_EQ(ordered_trace(r, events),
              (std::vector<std::string>{"first", out1, op2, out2, "between the ports", out2,
                                        "before op 0", op0, "last"}));
}

// A screen counts as blank only when no cell was written: a space with an attribute, or a
// character anywhere, is shown.
TEST(Program, ScreenBlankOnlyWhenNoCellWasWritten) {
    const struct {
        const char *name;
        int row, column;
        char c;
        uint8_t attribute;
        bool blank;
    } cases[] = {
        {"untouched", -1, 0, 0, 0, true},
        {"space without attribute", 0, 0, ' ', 0, true},
        {"character top left", 0, 0, 'H', 0x0D, false},
        {"character bottom right", 24, 79, 'Z', 0x1F, false},
        {"space with attribute", 12, 40, ' ', 0x07, false},
        {"character without attribute", 3, 3, 'x', 0, false},
    };
    for (const auto &c : cases) {
        Screen s;
        for (std::string &line : s.text)
            line.assign(Screen::columns, ' ');
        if (c.row >= 0) {
            s.text[c.row][c.column] = c.c;
            s.attributes[c.row][c.column] = c.attribute;
        }
        EXPECT_EQ(screen_blank(s), c.blank) << c.name;
    }
}

TEST(Program, UsageErrorsExitWithTwo) {
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"", "IMAGE is required"},
        {"--host " + guest_path("basic_guest") + " --mem lots", "--mem lots: not a size"},
        {"--host " + guest_path("basic_guest") + " --mem 1000", "multiple of 4 KiB"},
        {guest_path("basic_guest") + " --cmdline x", "need --host"},
        {"--host --frames 5000 " + guest_path("basic_guest"), "not with --host"},
        {"--host --hv-bug stale-tlb " + guest_path("basic_guest"), "not with --host"},
        {"--host " + guest_path("basic_guest") + " --no-such-option", "no-such-option"},
        {"--host " + guest_path("basic_guest") + " --module /nonexistent", "cannot open"},
        {"--host " + guest_path("basic_guest") + " --module " + HVSIM_GUEST_DIR,
         "cannot read the module"},
        {HVSIM_GUEST_DIR, "cannot read the file"},
        // An ELF file a loader would not boot: the fault guest carries no header.
        {"--host " + guest_path("fault_guest"), "no Multiboot header in its first 8192 bytes"},
    };
    for (const Case &c : cases) {
        Program p = run_program(c.args);
        EXPECT_EQ(p.status, 2) << c.args;
        EXPECT_NE(p.err.find(c.message), std::string::npos) << c.args << ": " << p.err;
    }
}

// COM1 (polled through its line status) and port 0xE9 are the run's serial output, shown
// only when asked for.
TEST(Program, SerialShowsWhatComOneAndPortE9Received) {
    Program with = run_program("--host --serial " + guest_path("serial_guest"));
    EXPECT_EQ(with.status, 0) << with.err;
    EXPECT_EQ(with.out.rfind("e9 com1\n", 0), 0u) << with.out;
    Program without = run_program("--host " + guest_path("serial_guest"));
    EXPECT_EQ(without.status, 0) << without.err;
    EXPECT_EQ(without.out.find("com1"), std::string::npos) << without.out;
}

// --serial writes each line as it arrives: a run stopped from outside has shown its lines,
// and one that ends shows the unfinished rest too.
TEST(Program, SerialLinesArriveDuringTheRun) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        const std::string guest = guest_path("serial_busy_guest");
        execl(HVSIM_PROGRAM, HVSIM_PROGRAM, "--host", "--serial", "--time-budget", "60s",
              guest.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string got;
    pollfd p{out[0], POLLIN, 0};
    while (got.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
        char buf[256];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    EXPECT_EQ(got, "first line\n") << "the line came before the run was stopped";
    EXPECT_TRUE(WIFSIGNALED(status)) << "the run was still going when it was stopped";

    Program ended =
        run_program("--host --serial --time-budget 200ms " + guest_path("serial_busy_guest"));
    EXPECT_EQ(ended.out.rfind("first line\nunfinished\n", 0), 0u) << ended.out;
}

TEST(Program, HelpNamesEveryOption) {
    Program p = run_program("--help");
    EXPECT_EQ(p.status, 0);
    for (const char *option : {"--host", "IMAGE", "--mem", "--cmdline", "--module", "--screen",
                               "--json", "--trace", "--help", "--frames", "--maxvaddr", "--hv-bug",
                               "--version", "hvsim matrix IMAGE", "--matrix", "--serial"})
        EXPECT_NE(p.out.find(option), std::string::npos) << option;
}

// A platform hook that redirects the guest: the EIP write must wait until the engine has
// returned, or it would cancel the stop.
struct RedirectingPlatform : MultibootPlatform {
    uint32_t target = 0;
    bool on_port(Machine &m, PortAccess &) override {
        m.resume_at(target);
        return true;
    }
};

TEST(Program, ResumeAtFromAHookRedirectsTheRun) {
    Machine m;
    m.load(ElfImage::load_file(guest_path("basic_guest")));
    RedirectingPlatform p;
    p.target = *m.symbol("far_spin");
    m.boot(p);
    m.set_reg(UC_X86_REG_EIP, *m.symbol("ports"));
    Result r = m.run();
    EXPECT_EQ(r.spin_address, p.target) << r.summary;
    // A stop from a port hook takes effect at the end of the translated block.
    EXPECT_LT(r.ports.size(), 8u) << "the run must not reach the end of the port sequence";
}

} // namespace
} // namespace hvsim::testing
