// How runs end (spin, HLT, budgets, faults outside memory), the port trace, partial runs to
// a symbol, forced returns and the register snapshot.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/hvsim/host_boot.h"

namespace hvsim::testing {
namespace {

// A host write of CR2 (a delivery whose frame page-faults) leaves CR3 as it was.
TEST(MachineRun, AHostWriteOfCr2KeepsCr3) {
    Machine m;
    m.set_reg(UC_X86_REG_CR3, 0x10000);
    // CR2 has to be written after CR3, since the check is that the second write leaves the first
    // value in place.
    m.set_reg(UC_X86_REG_CR2, 0x00C00123);
    EXPECT_EQ(m.reg(UC_X86_REG_CR2), 0x00C00123u);
    EXPECT_EQ(m.reg(UC_X86_REG_CR3), 0x10000u);
}

TEST(MachineRun, SpinsAreFoundInBothJumpForms) {
    for (const char *label : {"entry_spin", "far_spin"}) {
        HostBoot b("basic_guest");
        // The image reaches entry_spin from its own entry point, so only far_spin needs EIP moved.
        if (std::string(label) != "entry_spin")
            b.start_at(label);
        Result r = b.machine.run();
        EXPECT_EQ(r.reason, EndReason::spin) << label;
        EXPECT_EQ(r.spin_address, b.sym(label)) << label;
        EXPECT_EQ(r.spin_symbol, label);
        EXPECT_EQ(r.summary, fmt::format("machine spins at 0x{:08x} ({})", b.sym(label), label));
        EXPECT_LT(r.instructions, 100u) << "the spin is found at its first execution";
        // A spin or a halt counts as a normal end with status 0, while the budget and fault tests
        // below expect 1.
        EXPECT_EQ(host_exit_status(r), 0);
    }
}

TEST(MachineRun, PortTraceInOrderAndHaltWithInterruptsDisabled) {
    HostBoot b("basic_guest");
    b.start_at("ports");
    Result r = b.machine.run();
    // With interrupts disabled no maskable interrupt can wake the processor from HLT, so the run
    // ends there instead of waiting.
    EXPECT_EQ(r.reason, EndReason::halt);
    EXPECT_EQ(r.summary, fmt::format("machine halted at 0x{:08x} (ports_halt) with interrupts "
                                     "disabled",
                                     b.sym("ports_halt")));
    EXPECT_EQ(host_exit_status(r), 0);
    // Each entry is port, size in bytes, value and direction, with true for a write. Reads are
    // traced with the value the guest received, so the one-byte read of 0x60 shows 0xFF and the
    // four-byte read of 0x1234 shows 0xFFFFFFFF.
    std::vector<PortAccess> expected = {{0x20, 1, 0x11, true},
                                        {0xA0, 2, 0xBEEF, true},
                                        {0x1234, 4, 0x12345678, true},
                                        {0x60, 1, 0xFF, false},
                                        {0x1234, 4, 0xFFFFFFFF, false},
                                        {0x80, 1, 1, true},
                                        {0x80, 1, 2, true},
                                        {0x80, 1, 3, true}};
    EXPECT_EQ(r.ports, expected);
    EXPECT_EQ(b.word("in_byte"), 0xFFu) << "nobody answers: all ones";
    EXPECT_EQ(b.word("in_long"), 0xFFFFFFFFu);
}

// A guest looping on OUT or on simulator calls until the budget ends must not exhaust
// the host's memory: past the limit entries are counted, not kept.
TEST(MachineRun, RecordsStopGrowingAtTheLimitAndCountTheRest) {
    Config c;
    // One limit bounds each list separately: three port accesses leave 1 kept and 2 dropped, and
    // two simulator calls leave 1 and 1.
    c.record_limit = 1;
    HostBoot ports("basic_guest", {}, c);
    ports.start_at("trace_order");
    Result r = ports.machine.run();
    EXPECT_EQ(r.ports.size(), 1u);
    EXPECT_EQ(r.ports_dropped, 2u);
    EXPECT_EQ(r.sim_ops.size(), 1u);
    EXPECT_EQ(r.sim_ops_dropped, 1u);
    // Diagnostics obey the limit too: the port notice takes the single place, and one closing line
    // stands for whatever follows.
    EXPECT_EQ(r.diagnostics, (std::vector<std::string>{
                                 "more than 1 port accesses: the later ones are counted, not kept",
                                 "more diagnostics: the later ones are not kept"}));

    HostBoot markers("basic_guest", {}, c);
    markers.start_at("markers");
    r = markers.machine.run();
    EXPECT_EQ(r.log, std::vector<std::string>{"hello, machine"});
    EXPECT_EQ(r.log_dropped, 1u);
    // The markers scenario makes eight simulator calls, so one is kept and seven are counted. Its
    // second log text is dropped in the same way.
    EXPECT_EQ(r.sim_ops_dropped, 7u);
    EXPECT_EQ(r.kernel_name, "kernel-name") << "operations past the limit still work";
}

TEST(MachineRun, BudgetsEndALoopThatNeverSpins) {
    {
        Config c;
        c.instruction_budget = 100000;
        HostBoot b("basic_guest", {}, c);
        b.start_at("busy_loop");
        Result r = b.machine.run();
        EXPECT_EQ(r.reason, EndReason::instruction_budget);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(r.summary.rfind("instruction budget exhausted: ", 0), 0u) << r.summary;
        // The parenthesis is left open because the run may stop anywhere in the loop, so the text
        // after the symbol is not fixed.
        EXPECT_NE(r.summary.find("(busy_loop"), std::string::npos) << r.summary;
        EXPECT_EQ(host_exit_status(r), 1);
        EXPECT_GE(r.instructions, 100000u);
        // The budget is not cut off at the exact instruction; the run may pass it, but by fewer
        // than ten.
        EXPECT_LT(r.instructions, 100010u);
    }
    {
        Config c;
        c.time_budget = std::chrono::milliseconds(50);
        HostBoot b("basic_guest", {}, c);
        b.start_at("busy_loop");
        Result r = b.machine.run();
        EXPECT_EQ(r.reason, EndReason::time_budget);
        EXPECT_EQ(r.summary.rfind("time budget exhausted: 50 ms of wall time used, at ", 0), 0u)
            << r.summary;
        EXPECT_EQ(host_exit_status(r), 1);
        EXPECT_GE(r.seconds, 0.05);
        // The guest must have made progress, so that the budget ended a running loop and not a
        // machine that never started.
        EXPECT_GT(b.word("counter"), 0u);
    }
}

TEST(MachineRun, InstructionCountOfAKnownPath) {
    HostBoot b("basic_guest");
    b.start_at("loop_three");
    Result r = b.machine.run();
    ASSERT_EQ(r.reason, EndReason::spin);
    // mov; 3 x (inc, dec, jnz); jmp; and the spinning jump itself.
    EXPECT_EQ(r.instructions, 1u + 9u + 1u + 1u);
}

// Also with the strict TLB, whose own tables lie at 0xF0000000 while the guest pages.
TEST(MachineRun, AccessOutsideMemoryEndsAsUnhandledFault) {
    for (bool strict : {false, true}) {
        MultibootOptions options;
        options.strict_tlb = strict;
        HostBoot b("basic_guest", std::move(options), Config{});
        const uint8_t load[] = {0xA1, 0x00, 0x00, 0x00, 0xF0}; // mov eax, [0xF0000000]
        // The instruction is placed in guest memory by hand and EIP pointed at it, so the same
        // access is tried with and without the strict TLB.
        ASSERT_TRUE(b.machine.write_phys(0x200000, load, sizeof load));
        b.machine.set_reg(UC_X86_REG_EIP, 0x200000);
        Result r = b.machine.run();
        EXPECT_EQ(r.reason, EndReason::unhandled_fault) << r.summary << " strict " << strict;
        EXPECT_NE(r.summary.find("read of 4 bytes at 0xf0000000 outside guest memory"),
                  std::string::npos)
            << r.summary;
        EXPECT_EQ(host_exit_status(r), 1);
    }
}

TEST(MachineRun, RunUntilSymbolThenForceReturn) {
    HostBoot b("basic_guest");
    b.start_at("call_probe");
    ASSERT_TRUE(b.machine.run_until("probe_routine"));
    EXPECT_EQ(b.machine.eip(), b.sym("probe_routine"));
    EXPECT_EQ(b.word("counter"), 0u) << "stopped before the routine's first instruction";
    // At the routine's first instruction the return address is still on top of the stack, so the
    // call can be completed without running the body. The caller then stores 42 as if the routine
    // had returned it.
    b.machine.force_return(42);
    Result r = b.machine.run();
    EXPECT_EQ(r.spin_address, b.sym("probe_done"));
    EXPECT_EQ(b.word("probe_result"), 42u);
    // An unknown symbol throws, whereas a known one that is not reached gives false. The ended run
    // is not resumed for the second call.
    EXPECT_THROW(b.machine.run_until("no_such_symbol"), InputError);
    EXPECT_FALSE(b.machine.run_until("probe_routine")) << "the run has ended";
}

// Hooks apply only to code translated after they were added: a target inside code that
// has already run must still stop the machine.
TEST(MachineRun, RunUntilReachesCodeAlreadyTranslated) {
    HostBoot b("basic_guest");
    b.start_at("loop_three");
    // This first pass gets the loop translated before loop_mark is ever a target.
    ASSERT_TRUE(b.machine.run_until("loop_exit"));
    EXPECT_EQ(b.word("counter"), 3u);
    // Only the starting point is set again; memory is kept, so the counter goes on from 3 and the
    // second pass of three brings it to 6.
    b.start_at("loop_three");
    ASSERT_TRUE(b.machine.run_until("loop_mark"));
    EXPECT_EQ(b.word("counter"), 3u) << "stopped at the first pass, before its increment";
    Result r = b.machine.run();
    EXPECT_EQ(r.spin_address, b.sym("far_spin"));
    EXPECT_EQ(b.word("counter"), 6u);
}

TEST(MachineRun, RegistersAfterEntryIncludeTheLoadersTables) {
    HostBoot b("basic_guest");
    Result r = b.machine.run();
    const Registers &g = r.registers;
    EXPECT_EQ(g.cs, 0x10);
    EXPECT_EQ(g.ss, 0x18);
    EXPECT_EQ(g.gdtr.base, MultibootPlatform::gdt_addr);
    // A GDT limit is the table's size less one: four descriptors of 8 bytes give 31. Selectors
    // 0x10 and 0x18 are its entries 2 and 3.
    EXPECT_EQ(g.gdtr.limit, 31u);
    EXPECT_EQ(g.eip, b.sym("entry_spin"));
    EXPECT_EQ(r.screen.text[0], std::string(80, ' '));
}

TEST(MachineRun, ScreenReadsTextAndAttributes) {
    HostBoot b("basic_guest");
    b.start_at("screen_write");
    Result r = b.machine.run();
    EXPECT_EQ(r.screen.text[0], "Hi" + std::string(78, ' '));
    EXPECT_EQ(r.screen.attributes[0][0], 0x0D);
    EXPECT_EQ(r.screen.attributes[0][1], 0x0D);
    // The cell after the text keeps attribute 0, which shows that attributes are read cell by cell
    // and not spread along the row.
    EXPECT_EQ(r.screen.attributes[0][2], 0x00);
    EXPECT_EQ(r.screen.text[24][79], 'Z');
    EXPECT_EQ(r.screen.attributes[24][79], 0x1F);
    std::string joined = r.screen.joined();
    // Each of the 25 rows contributes 80 characters and a newline, the last row included. Row 24,
    // column 79 is therefore at 24 * 81 + 79 = 2023, and "Z\n" are the final two of 2025
    // characters.
    EXPECT_EQ(joined.size(), 25u * 81u);
    EXPECT_EQ(joined.substr(24 * 81 + 79, 2), "Z\n");
}

} // namespace
} // namespace hvsim::testing
