// The two guest contexts: what each may execute, exceptions to registered handlers, and
// timer ticks only while the guest's interrupt flag is set.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hypervisor_boot.h"

namespace hvsim::testing {
namespace {

struct PrivilegedCase {
    const char *scenario, *at, *context, *instruction;
};

TEST(HypervisorPrivilege, APrivilegedInstructionStopsTheGuestWithADiagnostic) {
    const PrivilegedCase cases[] = {
        {"sc_lgdt", "sc_lgdt", "kernel", "lgdt"},
        {"sc_hlt", "sc_hlt", "kernel", "hlt"},
        {"sc_mov_cr3", "sc_mov_cr3", "kernel", "mov cr3, eax"},
        {"sc_invlpg", "sc_invlpg", "kernel", "invlpg"},
        {"sc_ltr", "sc_ltr", "kernel", "ltr"},
        {"sc_user_cli", "user_cli", "user", "cli"},
    };
    for (const PrivilegedCase &c : cases) {
        SCOPED_TRACE(c.scenario);
        GuestBoot g;
        Result r = g.run(c.scenario);
        EXPECT_EQ(r.reason, EndReason::unhandled_fault);
        // The rule book's wording, as hvkernel writes it: a bare address, the instruction by
        // its name.
        EXPECT_EQ(r.detail, fmt::format("privileged instruction (vector 13, error code 0x0) in "
                                        "the {} context at 0x{:08x}: {}",
                                        c.context, g.sym(c.at), c.instruction));
    }
}

// Refused before it runs, as x86 refuses it at IOPL 0: a general protection fault at the
// instruction itself, not somewhere in its block.
TEST(HypervisorPrivilege, PortAccessInTheUserContextIsRefused) {
    GuestBoot g;
    Result r = g.run("sc_user_out");
    EXPECT_EQ(r.reason, EndReason::unhandled_fault);
    EXPECT_EQ(r.detail, fmt::format("privileged instruction (vector 13, error code 0x0) in the "
                                    "user context at 0x{:08x}: out",
                                    g.sym("user_out_insn")));
    EXPECT_TRUE(r.ports.empty());
}

TEST(HypervisorPrivilege, TheKernelContextMayUseCliStiAndPushf) {
    GuestBoot g;
    EXPECT_EQ(outcome(g.run("sc_kernel_flags")), "7");
}

TEST(HypervisorPrivilege, ExceptionsGoToTheirHandlerOrStopTheGuest) {
    GuestBoot handled;
    handled.set("x_handler", 1);
    EXPECT_EQ(outcome(handled.run("sc_divide")), "48");
    ASSERT_EQ(handled.hv.delivered().size(), 1u);
    EXPECT_EQ(handled.hv.delivered()[0].vector, 0u);
    EXPECT_EQ(handled.hv.delivered()[0].eip, handled.sym("divide_insn"));

    GuestBoot unhandled;
    Result r = unhandled.run("sc_divide");
    EXPECT_EQ(r.detail, fmt::format("divide error with no handler (vector 0) in the kernel "
                                    "context at 0x{:08x}",
                                    unhandled.sym("divide_insn")));
}

// Entering such a handler again would fault again, with nothing changed: the guest stops.
TEST(HypervisorPrivilege, AHandlerThatFaultsAtItsFirstInstructionStopsTheGuest) {
    GuestBoot g;
    g.set("x_arg", 0x30000000);
    Result r = g.run("sc_bad_handler");
    EXPECT_EQ(r.reason, EndReason::unhandled_fault) << r.detail;
    EXPECT_EQ(r.detail, "page fault entering its handler (vector 14, error code 0x0, CR2 "
                        "0x30000000) in the kernel context at 0x30000000");
    ASSERT_EQ(g.hv.delivered().size(), 1u);
    EXPECT_EQ(g.hv.delivered()[0].eip, g.sym("bad_handler_read"));
    EXPECT_LT(r.instructions, 1000u);
}

TEST(HypervisorPrivilege, AnInjectedExceptionEntersTheHandlerAtItsFirstInstruction) {
    GuestBoot g;
    g.set("x_handler", 1);
    g.set("x_pte", g.sym("frame_a") | 7);
    g.machine.set_reg(UC_X86_REG_EIP, g.sym("sc_access"));
    ASSERT_TRUE(g.machine.run_until("access_once"));
    g.set("expect_esp", g.machine.reg(UC_X86_REG_ESP));
    ASSERT_TRUE(g.machine.inject_exception(14, 0x2));
    EXPECT_EQ(g.machine.eip(), g.sym("on_fault"));
    EXPECT_EQ(outcome(g.machine.run()), "85");
}

TEST(HypervisorPrivilege, TimerTicksArriveOnlyWhileInterruptsAreEnabled) {
    struct Case {
        uint32_t eflags;
        bool user;
        const char *expect; // 32: on_tick ran on the stack it should
    };
    for (Case c : {Case{0x202, false, "32"}, Case{0x2, false, "1"}, Case{0x202, true, "32"},
                   Case{0x2, true, "1"}}) {
        SCOPED_TRACE(fmt::format("eflags {:#x} user {}", c.eflags, c.user));
        GuestBoot g;
        g.set("x_arg", c.eflags);
        g.set("x_user", c.user);
        EXPECT_EQ(outcome(g.run("sc_tick")), c.expect);
        if (std::string(c.expect) == "1") {
            EXPECT_TRUE(g.hv.delivered().empty());
            continue;
        }
        ASSERT_EQ(g.hv.delivered().size(), 1u);
        EXPECT_EQ(g.hv.delivered()[0].vector, 0x20u);
        EXPECT_EQ(g.hv.delivered()[0].from_user, c.user);
        EXPECT_FALSE(g.hv.in_user_context());
    }
}

} // namespace
} // namespace hvsim::testing
