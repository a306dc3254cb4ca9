// The guest boot protocol and the hypercalls: arguments from the guest's stack, their
// checks, the trace and the verdict.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "hvsim/result/report.h"
#include "hypervisor_boot.h"
#include "tests/hvsim/host_boot.h"

namespace hvsim::testing {
namespace {

// Checks what the hypervisor hands a guest at entry, which configurations it refuses, and how it
// answers, refuses and records hypercalls. Each test writes a scenario's inputs into guest memory,
// runs it, and reads back the exit status, the recorded calls or the diagnostic that ended the
// run. A call the hypervisor rejects as illegal ends the run as an unhandled fault, while an
// unused operation just returns -1 to the guest. The last tests cover the record limit and the
// command-line program's printed verdict, JSON file and trace.
TEST(HypervisorEntry, HandsOverMagicFramesMaxvaddrFlatSegmentsAndInterruptsOff) {
    struct Case {
        GuestConfig config;
        uint32_t frames, maxvaddr;
    };
    GuestConfig small;
    // 24 MiB in 4 KiB pages gives the 6144 frames expected below; the default of 8192 frames is 32
    // MiB. The smaller memory leaves maxvaddr at its default.
    small.machine.ram_size = 24u << 20;
    GuestConfig chosen;
    // An explicit frame count is handed over as given, even one page more than 16 MiB.
    chosen.frames = 4097;
    chosen.maxvaddr = 0xBFFFFFFF;
    for (const Case &c :
         {Case{GuestConfig{}, 8192, guest_layout::default_maxvaddr},
          Case{small, 6144, guest_layout::default_maxvaddr}, Case{chosen, 4097, 0xBFFFFFFF}}) {
        GuestBoot g(c.config);
        // The instruction pointer is left where boot put it, so this runs the guest's own entry
        // path, which exits with 0x600D.
        Result r = g.machine.run();
        ASSERT_EQ(outcome(r), std::to_string(0x600D));
        EXPECT_EQ(g.word("entry_eax"), guest_layout::guest_magic);
        EXPECT_EQ(g.word("entry_ebx"), c.frames);
        EXPECT_EQ(g.word("entry_ecx"), c.maxvaddr);
        // A selector has 16 bits, so the upper half of the stored word is masked off before
        // comparing.
        EXPECT_EQ(g.word("entry_cs") & 0xFFFF, guest_layout::code_selector);
        EXPECT_EQ(g.word("entry_ss") & 0xFFFF, guest_layout::data_selector);
        EXPECT_EQ(g.word("entry_ds") & 0xFFFF, guest_layout::data_selector);
        // Bit 9 of EFLAGS (0x200) is the interrupt flag.
        EXPECT_EQ(g.word("entry_eflags") & 0x200, 0u) << "interrupts enabled at entry";
    }
}

// The guest owns at least the low 16 MiB and nothing of the hypervisor's area.
TEST(HypervisorEntry, RefusesAMaxvaddrOutsideTheGuestsRange) {
    // The first value is the lowest address of the hypervisor's area and 0x00FFFFFE is one below
    // the smallest accepted limit, so both edges of the range are probed.
    for (uint32_t maxvaddr : {guest_layout::hv_area_base, 0xFFFFFFFFu, 0x00FFFFFEu, 0x100u}) {
        SCOPED_TRACE(maxvaddr);
        GuestConfig c;
        c.maxvaddr = maxvaddr;
        EXPECT_THROW(Hypervisor{c}, InputError);
    }
    GuestConfig lowest;
    // maxvaddr is the last address the guest may use, not one past it: 16 MiB ends at 0x00FFFFFF.
    lowest.maxvaddr = 0x00FFFFFF;
    EXPECT_EQ(Hypervisor{lowest}.maxvaddr(), 0x00FFFFFFu);
}

// One call and its expected answer. The texts "-1" and "0" select the branch where the call
// returns and the guest exits with its result; other texts are searched for in the diagnostic, so
// a new row expecting another status would need that test extended.
struct CallCase {
    const char *name;
    uint32_t op, a0, a1, a2;
    bool directory_relative; // a0 is added to the guest's directory address
    const char *expect;      // exit status, or a text the diagnostic must hold
};

TEST(HypervisorCalls, AnswersOrRefusesEachOperation) {
    const CallCase cases[] = {
        {"unused op 0", 0, 0, 0, 0, false, "-1"},
        {"unused op 4", 4, 0, 0, 0, false, "-1"},
        {"unused op 5", 5, 0, 0, 0, false, "-1"},
        {"unused op 8", 8, 1, 2, 0, false, "-1"},
        {"unused op 9", 9, 1, 0, 0, false, "-1"},
        {"unused op 10", 10, 1, 2, 0, false, "-1"},
        {"unused op 11", 11, 1, 2, 0, false, "-1"},
        {"unused op 12", 12, 1, 2, 3, false, "-1"},
        {"idt entry", 3, 14, 0x100000, 1, false, "0"},
        {"idt vector 255", 3, 255, 0x100000, 1, false, "0"},
        {"idt vector 256", 3, 256, 0x100000, 1, false, "hv_set_idt_entry: vector 256 is above 255"},
        {"idt handler outside", 3, 14, 0xFC000000, 1, false,
         "hv_set_idt_entry: handler 0xfc000000 for vector 14 lies outside"},
        {"directory unaligned", 6, 4, 0, 0, true, "hv_set_page_directory: directory 0x"},
        // Accepted: the empty directory then leaves the guest without its code.
        {"directory at the end of memory", 6, 0x01FFF000, 0, 0, false,
         "page fault with no handler (vector 14, error code 0x0, CR2 0x"},
        {"directory past memory", 6, 0x02000000, 0, 0, false,
         "hv_set_page_directory: directory 0x02000000 lies outside guest memory"},
        {"directory at the top", 6, 0xFFFFF000, 0, 0, false, "lies outside guest memory"},
        {"invalidate", 7, 0x40000000, 0, 0, false, "0"},
        {"iret entry outside", 2, 0xFD000000, 0, 0, false,
         "hv_iret: entry 0xfd000000 lies outside"},
    };
    for (const CallCase &c : cases) {
        SCOPED_TRACE(c.name);
        GuestBoot g;
        g.set("x_op", c.op);
        // Adding the directory's address to a0 = 4 gives a pointer inside guest memory that is
        // wrong in its alignment alone.
        g.set("x_arg", c.a0 + (c.directory_relative ? g.sym("pd") : 0), 0);
        g.set("x_arg", c.a1, 1);
        g.set("x_arg", c.a2, 2);
        Result r = g.run("sc_call");
        std::string expect = c.expect;
        if (expect == "-1" || expect == "0") {
            EXPECT_EQ(outcome(r), expect);
            // The call under test comes first and the hv_exit that reports its result second,
            // hence two records and index 0 below.
            ASSERT_EQ(g.hv.hypercalls().size(), 2u);
            const Hypercall &h = g.hv.hypercalls()[0];
            EXPECT_EQ(h.op, c.op);
            EXPECT_EQ(h.result, std::stoi(expect));
        } else {
            // A refused call never returns to the guest: the run stops here with the reason in the
            // detail.
            EXPECT_EQ(r.reason, EndReason::unhandled_fault);
            EXPECT_NE(r.detail.find(expect), std::string::npos) << r.detail;
            // The call's bare address in the verdict, its symbol in the note beside it.
            ASSERT_FALSE(r.diagnostics.empty());
            EXPECT_NE(r.diagnostics.back().find("sc_call"), std::string::npos)
                << r.diagnostics.back();
        }
    }
}

// Ops 1 and 9 complete from the user context and must be recorded as coming from it; the others
// end the run. A refused op that wrongly completed would also fail, because its numeric status
// cannot equal the refusal text.
TEST(HypervisorCalls, TheUserContextMayOnlyExitOrAskTheUnusedOperations) {
    struct Case {
        uint32_t op;
        const char *expect;
    };
    for (Case c :
         {Case{1, "14"}, Case{9, "-1"}, Case{2, "hv_iret: not allowed"},
          Case{3, "hv_set_idt_entry: not allowed"}, Case{6, "hv_set_page_directory: not allowed"},
          Case{7, "hv_invalidate_page: not allowed"}}) {
        SCOPED_TRACE(c.op);
        GuestBoot g;
        g.set("x_op", c.op);
        // These inputs serve every row. For op 3 they form a valid vector and handler, so the
        // context is the only ground for refusal. For op 6 the value 14 is a misaligned directory,
        // yet the context refusal is expected, so that check has to come before the argument
        // checks.
        g.set("x_arg", 14, 0);
        g.set("x_arg", g.sym("on_fault"), 1);
        Result r = g.run("sc_user_call");
        if (r.exit_status) {
            EXPECT_EQ(outcome(r), c.expect);
            EXPECT_TRUE(g.hv.hypercalls().back().from_user);
        } else {
            EXPECT_NE(r.detail.find(std::string(c.expect) + " from the user context"),
                      std::string::npos)
                << r.detail;
        }
    }
}

TEST(HypervisorCalls, RefusesAStackOutsideTheGuest) {
    // Two of the values sit just under a boundary: 0x01FFFFFE is two bytes short of the end of the
    // default 32 MiB, so a four-byte argument at or above it cannot fit. The stack pointer belongs
    // to the guest, so reading through it must end in a diagnostic.
    for (uint32_t esp : {0xF0000000u, 0x01FFFFFEu, 0xFFFFFFF0u, 0xFBFFFFFEu}) {
        SCOPED_TRACE(esp);
        GuestBoot g;
        g.set("x_esp", esp);
        Result r = g.run("sc_exit_at");
        EXPECT_EQ(r.reason, EndReason::unhandled_fault);
        EXPECT_NE(r.detail.find("hv_exit: argument 1 at"), std::string::npos) << r.detail;
        EXPECT_NE(r.detail.find("is not readable"), std::string::npos) << r.detail;
    }
}

TEST(HypervisorCalls, IretEntersTheUserContextWithSanitisedFlags) {
    struct Case {
        uint32_t given, seen;
    };
    // IOPL, TF, NT and VM never reach the user context; IF and the arithmetic flags do.
    for (Case c : {Case{0x3ED5, 0x0ED7}, Case{0x0002, 0x0002}, Case{0x24300, 0x0202}}) {
        SCOPED_TRACE(c.given);
        GuestBoot g;
        g.set("x_arg", c.given);
        Result r = g.run("sc_iret");
        EXPECT_EQ(outcome(r), std::to_string(c.seen));
        EXPECT_TRUE(g.hv.in_user_context());
        ASSERT_EQ(g.hv.hypercalls().size(), 2u);
        const Hypercall &iret = g.hv.hypercalls()[0];
        EXPECT_EQ(iret.op, 2u);
        // The record holds the flags as the guest passed them, before any are cleared.
        EXPECT_EQ(iret.args,
                  (std::vector<uint32_t>{g.sym("user_flags"), c.given, g.sym("user_stack_top"),
                                         g.sym("trap_stack_top"), 0}));
        // A successful hv_iret does not return to its caller, so there is no result to record.
        EXPECT_FALSE(iret.result.has_value());
        EXPECT_TRUE(g.hv.hypercalls()[1].from_user);
    }
}

// x_pte is not set here, so the user read hits an absent page. That gives error code 0x4 (user
// access, page not present) and one call each of ops 6, 3, 2 and 1.
TEST(HypervisorCalls, TraceCountsAndVerdict) {
    GuestBoot g;
    g.set("x_user", 1);
    g.set("x_handler", 1);
    Result r = g.run("sc_access");
    EXPECT_EQ(outcome(r), "85");
    auto counts = g.hv.hypercall_counts();
    EXPECT_EQ(counts, (std::map<uint32_t, uint64_t>{{1, 1}, {2, 1}, {3, 1}, {6, 1}}));
    EXPECT_EQ(r.summary, "guest exited with status 85 (fail: not a status of the paging test)");
    EXPECT_EQ(Hypervisor::exit_code(r), 1);
    // Calls and delivered faults are kept apart, and the ordered trace has to merge them: the
    // fault belongs between the hv_iret that entered the user context and the handler's hv_exit.
    // Those two calls print no result because neither returns.
    EXPECT_EQ(
        ordered_trace(r, hypervisor_trace(g.machine, g.hv)),
        (std::vector<std::string>{
            fmt::format("hypercall hv_set_page_directory(0x{:x}, 0x0) = 0", g.sym("pd")),
            fmt::format("hypercall hv_set_idt_entry(0xe, 0x{:x}, 0x1) = 0", g.sym("on_fault")),
            fmt::format("hypercall hv_iret(0x{:x}, 0x2, 0x{:x}, 0x{:x}, 0x0)", g.sym("access_once"),
                        g.sym("user_stack_top"), g.sym("trap_stack_top")),
            fmt::format("delivered vector 14 (error code 0x4, CR2 0x400009f1) at 0x{:08x} "
                        "(access_read) in the user context to 0x{:08x} (on_fault)",
                        g.sym("access_read"), g.sym("on_fault")),
            "hypercall hv_exit(0x55)"}));

    // Hand-made results reach verdicts that the scenario above does not produce. Status 1 is the
    // pass, and it alone among these cases gives the program exit code 0.
    Result pass;
    pass.reason = EndReason::guest_exit;
    pass.exit_status = 1;
    EXPECT_EQ(Hypervisor::verdict(pass), "guest exited with status 1 (pass)");
    EXPECT_EQ(Hypervisor::exit_code(pass), 0);
    pass.exit_status = -12;
    EXPECT_EQ(Hypervisor::verdict(pass), "guest exited with status -12 (fail: hv_iret returned)");
    Result spin;
    // With no exit status, the verdict is built from the end reason and its detail.
    spin.reason = EndReason::spin;
    spin.detail = "0x00100000";
    EXPECT_EQ(Hypervisor::verdict(spin), "guest did not exit (fail: spin: 0x00100000)");
    EXPECT_EQ(Hypervisor::exit_code(spin), 1);
}

} // namespace
} // namespace hvsim::testing

namespace hvsim::testing {
namespace {

TEST(HypervisorCalls, TheTraceKeepsItsLimitAndTheCountsCoverEveryCall) {
    GuestConfig c;
    // The scenario makes four calls, in the order 6, 3, 2, 1. A limit of 2 keeps ops 6 and 3,
    // drops two, and still counts all four.
    c.machine.record_limit = 2;
    GuestBoot g(c);
    g.set("x_user", 1);
    g.set("x_handler", 1);
    Result r = g.run("sc_access");
    EXPECT_EQ(outcome(r), "85") << "calls past the limit are still answered";
    ASSERT_EQ(g.hv.hypercalls().size(), 2u);
    EXPECT_EQ(g.hv.hypercalls()[1].op, 3u);
    EXPECT_EQ(g.hv.hypercalls_dropped(), 2u);
    EXPECT_EQ(g.hv.hypercall_counts(),
              (std::map<uint32_t, uint64_t>{{1, 1}, {2, 1}, {3, 1}, {6, 1}}));
    EXPECT_NE(std::find(r.diagnostics.begin(), r.diagnostics.end(),
                        "more than 2 hypercalls: the later ones are counted, not kept"),
              r.diagnostics.end());
}

TEST(HypervisorProgram, PrintsTheVerdictAndWritesTheTraceAsJson) {
    const std::string json = ::testing::TempDir() + "hv_guest_run.json";
    std::string out;
    FILE *p = popen((std::string(HVSIM_PROGRAM " " HVSIM_GUEST_DIR "/hv_guest "
                                               "--json ") +
                     json)
                        .c_str(),
                    "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    // pclose waits for the program to end, so the JSON file is complete before it is opened below.
    // The exit code is 1 because 24589 (0x600D) is not the passing status.
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 1);
    EXPECT_EQ(out, "guest exited with status 24589 (fail: not a status of the paging test)\n");
    FILE *f = fopen(json.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    while (fgets(buf, sizeof buf, f))
        text += buf;
    fclose(f);
    auto j = nlohmann::json::parse(text);
    // The default entry path makes a single call, its hv_exit.
    ASSERT_EQ(j["hypercalls"].size(), 1u);
    EXPECT_EQ(j["hypercalls"][0]["name"], "hv_exit");
    EXPECT_EQ(j["hypercalls"][0]["args"], nlohmann::json::array({0x600D}));
    EXPECT_EQ(j["hypercall_counts"]["hv_exit"], 1);
    EXPECT_EQ(j["exit_status"], 0x600D);

    // With --trace, the header and the trace lines come before the verdict on the same output.
    Program traced = run_program("--trace " HVSIM_GUEST_DIR "/hv_guest");
    EXPECT_EQ(traced.out,
              std::string(trace_header) + "\n" +
                  "hypercall hv_exit(0x600d)\n"
                  "guest exited with status 24589 (fail: not a status of the paging test)\n");
}

} // namespace
} // namespace hvsim::testing
