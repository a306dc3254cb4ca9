// One verdict on every road: every hostile-guest scenario of our own tables (the hostile
// guest's, hvkernel's fault guest's) and every row of the bug table, run on the built-in
// hypervisor (hvsim GUEST) and under hvkernel on the reference PC (hvsim --host hvkernel
// --module GUEST), end with the same final line, byte for byte, and the same exit status
// (0 exactly for a pass); a sample of them under hvkernel on QEMU through the runner ends
// with the same verdict too. Both hypervisors word their diagnoses from one rule book
// (kernel/hv/hv_rules.h), so a difference here is a rule written twice.
//
// The scenarios that flood (a log, hypercalls, ports) end at a wall-time budget whose detail
// says how much time and where the machine was: there only the reason must agree.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/hv/hv_bugs.h"
#include "support_program.h"

namespace {

using pagepoke_test::scratch_path;

const std::string build_dir = PAGEPOKE_BUILD_DIR, source_dir = PAGEPOKE_SOURCE_DIR;
const std::string hostile = build_dir + "/tests/hvsim/guests/hostile_guest",
                  fault = build_dir + "/tests/hvkernel/fault-guest",
                  image = build_dir + "/pagepoke";

struct Row {
    std::string name;
    std::string guest;
    std::string builtin_args; // for hvsim GUEST
    std::string kernel_words; // hvkernel's command line
    bool floods = false;      // ends at its budget: the reasons agree
};

void PrintTo(const Row &r, std::ostream *os) {
    *os << r.name;
}

struct Ending {
    int status = -1;
    std::vector<std::string> tail; // the last lines of the output
    std::string final_line() const { return tail.empty() ? "" : tail.back(); }
};

// Runs a shell command with its output in a file (a flood prints millions of lines) and
// keeps the exit status and the last lines.
Ending run(const std::string &command) {
    const std::string out = scratch_path("differential.out");
    const int raw = std::system((command + " >" + out + " 2>&1").c_str());
    Ending e;
    e.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(out, std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    const std::streamoff from = size > 16384 ? size - 16384 : 0;
    in.seekg(from);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(out.c_str());
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
        e.tail.push_back(l);
    if (from > 0 && !e.tail.empty())
        e.tail.erase(e.tail.begin()); // cut in the middle
    return e;
}

// The guest's log lines: all but the final line and each road's own ("hvsim: " notes,
// "hvkernel: " lines and "log: " lines of the hypervisor that read like a verdict).
std::vector<std::string> guest_lines(const Ending &e) {
    std::vector<std::string> lines;
    for (size_t i = 0; i + 1 < e.tail.size(); ++i)
        if (e.tail[i].rfind("hvsim: ", 0) != 0 && e.tail[i].rfind("hvkernel: ", 0) != 0 &&
            e.tail[i].rfind("log: ", 0) != 0)
            lines.push_back(e.tail[i]);
    return lines;
}

std::string reason_of(const std::string &verdict) {
    const std::string head = "guest did not exit (fail: ";
    if (verdict.rfind(head, 0) != 0)
        return verdict;
    return verdict.substr(head.size(), verdict.find(':', head.size()) - head.size());
}

// The exit-status rule of every road: 0 exactly for a pass, 1 for any other ending.
int status_for(const std::string &verdict) {
    return verdict == "guest exited with status 1 (pass)" ? 0 : 1;
}

// The hostile guest's scenarios (SCENARIO_COUNT in tests/hvsim/guests/hostile_guest.S).
constexpr uint32_t hostile_scenarios = 20;

std::vector<Row> rows() {
    std::vector<Row> r;
    // The hostile guest: scenario N (0 and 17 up: a bad scenario), and N | 0x100 with a
    // handler registered for every exception first.
    for (uint32_t handlers : {0u, 0x100u})
        for (uint32_t n = 0; n < hostile_scenarios; ++n) {
            const uint32_t frames = n | handlers;
            const bool floods = n >= 1 && n <= 5;
            // Scenario 19 makes 100,000 hypercall round trips (the round-trip benchmark):
            // about 4 s under hvkernel on an idle host, so the default 10 s budget would
            // decide its verdict on a loaded one. It ends by itself; the budget is headroom.
            const std::string budget = floods    ? " --time-budget 1"
                                       : n == 19 ? " --time-budget 120"
                                                 : "";
            r.push_back({"hostile_" + std::to_string(frames), hostile,
                         "--frames " + std::to_string(frames) + budget,
                         "frames=" + std::to_string(frames) + budget, floods});
        }
    // hvkernel's fault guest: case N (tests/hvkernel/fault_guest.S).
    for (uint32_t n = 0; n <= 17; ++n)
        r.push_back({"fault_" + std::to_string(n), fault, "--frames " + std::to_string(n),
                     "frames=" + std::to_string(n)});
    // The image under each injected bug, and with none.
    r.push_back({"bug_none", image, "", ""});
    for (const hv_bug_text &b : hv_bug_texts) {
        std::string name = std::string("bug_") + b.name;
        for (char &c : name)
            if (c == '-')
                c = '_';
        r.push_back(
            {name, image, std::string("--hv-bug ") + b.name, std::string("hvbug=") + b.name});
    }
    return r;
}

// The kernel words and hvsim's own options of a row: "frames=6 --time-budget 1" gives the
// command line "frames=6" and the option "--time-budget 1".
void split_words(const std::string &words, std::string *cmdline, std::string *options) {
    const size_t at = words.find(" --");
    *cmdline = words.substr(0, at);
    *options = at == std::string::npos ? "" : words.substr(at);
}

class Differential : public testing::TestWithParam<Row> {};

TEST_P(Differential, TheBuiltInHypervisorAndHvkernelOnTheReferencePcGiveOneVerdict) {
    const Row &row = GetParam();
    const Ending builtin = run(build_dir + "/hvsim " + row.guest + " " + row.builtin_args);
    std::string cmdline, options;
    split_words(row.kernel_words, &cmdline, &options);
    const std::string mine = builtin.final_line();
    EXPECT_EQ(builtin.status, status_for(mine)) << mine;
    // The PC with the engine's TLB and with the strict one. The strict TLB gives a skipped
    // INVLPG the ending the built-in hypervisor's evicting TLB hides (the row's point).
    for (const char *tlb : {"engine", "strict"}) {
        if (row.name == "bug_skip_invlpg" && std::string(tlb) == "strict") {
            const Ending pc =
                run(build_dir + "/hvsim --host --tlb strict --mem 128M " + build_dir +
                    "/hvkernel --module " + row.guest + " --cmdline hvbug=skip-invlpg");
            EXPECT_EQ(pc.final_line(),
                      "guest exited with status -11 (fail: a probe value was missing)");
            EXPECT_EQ(pc.status, 1);
            continue;
        }
        const Ending pc = run(build_dir + "/hvsim --host --tlb " + tlb + " --mem 128M " +
                              build_dir + "/hvkernel --module " + row.guest +
                              (cmdline.empty() ? "" : " --cmdline '" + cmdline + "'") + options);
        const std::string theirs = pc.final_line();
        if (row.floods) {
            EXPECT_EQ(reason_of(theirs), reason_of(mine)) << tlb << ": " << mine << "\nagainst\n"
                                                          << theirs;
        } else {
            EXPECT_EQ(theirs, mine) << tlb;
            // And the same guest log before it (each road's own lines left out).
            EXPECT_EQ(guest_lines(pc), guest_lines(builtin)) << tlb;
        }
        EXPECT_EQ(pc.status, status_for(theirs)) << tlb << ": " << theirs;
    }
}

// The table holds every scenario: the first number past them is the guest's bad scenario.
TEST(DifferentialTable, HoldsEveryScenarioOfTheHostileGuest) {
    const Ending past =
        run(build_dir + "/hvsim " + hostile + " --frames " + std::to_string(hostile_scenarios));
    EXPECT_EQ(past.final_line(),
              "guest exited with status 2989 (fail: not a status of the paging test)");
    const Ending last =
        run(build_dir + "/hvsim " + hostile + " --frames " + std::to_string(hostile_scenarios - 1));
    EXPECT_NE(last.final_line(), past.final_line());
}

INSTANTIATE_TEST_SUITE_P(Roads, Differential, testing::ValuesIn(rows()),
                         [](const auto &info) { return info.param.name; });

// The verdict of a runner run: its final line. A runner that ends a run at the kernel's
// debug-exit write with an ending of its own (qemu_exited, debug_exit) takes the kernel's
// last diagnosis, a "guest did not exit (fail: ...)" log line, as the verdict instead.
std::string runner_verdict(const Ending &e) {
    const std::string last = e.final_line();
    const std::string reason = reason_of(last);
    if (reason != "qemu_exited" && reason != "debug_exit")
        return last;
    for (size_t i = e.tail.size() - 1; i-- > 0;) {
        std::string l = e.tail[i];
        if (l.rfind("log: ", 0) == 0)
            l = l.substr(5);
        if (l.rfind("guest did not exit (fail: ", 0) == 0)
            return l;
    }
    return last;
}

struct QemuRow {
    Row row;
    // Where the PC itself is not x86: the verdict QEMU gives instead (docs/guest-protocol.md
    // says so); empty: the built-in hypervisor's.
    std::string qemu_differs;
};

void PrintTo(const QemuRow &r, std::ostream *os) {
    *os << r.row.name;
}

class DifferentialQemu : public testing::TestWithParam<QemuRow> {};

TEST_P(DifferentialQemu, HvkernelOnQemuThroughTheRunnerGivesTheSameVerdict) {
    const Row &row = GetParam().row;
    const Ending builtin = run(build_dir + "/hvsim " + row.guest + " " + row.builtin_args);
    const Ending qemu =
        run(source_dir + "/scripts/pagepoke-under --hvsim " + build_dir + "/hvsim --image " +
            row.guest + " " + build_dir + "/hvkernel " + row.kernel_words);
    const std::string verdict = runner_verdict(qemu);
    const std::string &differs = GetParam().qemu_differs;
    EXPECT_EQ(verdict, differs.empty() ? builtin.final_line() : differs)
        << "the built-in hypervisor: " << builtin.final_line();
    EXPECT_EQ(qemu.status, status_for(verdict)) << qemu.final_line();
}

// A trap, INT 14, a delivery, a privileged instruction, a tick awaited in a jump to itself,
// POPF, IN and INSB in the user context, an unnamed fault, a table entry outside guest
// memory, the pass and a bug; and the null data segment, which QEMU's TCG does not check on
// an access (x86 raises #GP(0), and so does hvsim): the guest goes on to its status 0xEE.
std::vector<QemuRow> qemu_sample() {
    const struct {
        const char *name, *qemu_differs;
    } picks[] = {
        {"hostile_6", ""},
        {"hostile_12", ""},
        {"hostile_262", ""},
        {"fault_6", ""},
        {"fault_9", ""},
        {"fault_10", ""},
        {"fault_13", ""},
        {"fault_15", ""},
        {"fault_16", ""},
        {"fault_17", ""},
        {"bug_none", ""},
        {"bug_stale_tlb", ""},
        {"hostile_13", "guest exited with status 238 (fail: not a status of the paging test)"},
    };
    std::vector<QemuRow> sample;
    for (const Row &r : rows())
        for (const auto &p : picks)
            if (r.name == p.name)
                sample.push_back({r, p.qemu_differs});
    return sample;
}

INSTANTIATE_TEST_SUITE_P(Sample, DifferentialQemu, testing::ValuesIn(qemu_sample()),
                         [](const auto &info) { return info.param.row.name; });

} // namespace
