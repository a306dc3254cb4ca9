// The machine's engine calls: a refused call ends the run as the machine's own internal error
// naming the call, and the translation drop of a partial run covers the last address of the
// address space.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/hvsim/host_boot.h"

namespace hvsim::testing {
namespace {

// A code hook on the busy loop: its first passes make calls the engine accepts, the third
// one it refuses (a mapping at an address that is not page-aligned).
struct RefusingHook {
    Machine *machine = nullptr;
    int passes = 0;
    bool accepted_went_on = true; // engine_ok said true for every accepted call

    static void code(uc_engine *uc, uint64_t, uint32_t, void *user) {
        auto *h = static_cast<RefusingHook *>(user);
        ++h->passes;
        if (h->passes < 3) {
            uint32_t eax = 0;
            h->accepted_went_on &=
                h->machine->engine_ok(uc_reg_read(uc, UC_X86_REG_EAX, &eax), "uc_reg_read");
            h->accepted_went_on &= !h->machine->ended();
            return;
        }
        if (h->passes == 3)
            h->machine->engine_ok(uc_mem_map(uc, 0x1001, 0x1000, UC_PROT_ALL), "uc_mem_map");
    }
};

TEST(EngineCall, ARefusedCallInAHookEndsTheRunAsAnInternalErrorNamingTheCall) {
    Config c;
    c.instruction_budget = 10'000'000; // a machine that ran on would end here instead
    HostBoot b("basic_guest", {}, c);
    b.start_at("busy_loop");
    RefusingHook hook{&b.machine};
    b.machine.add_hook(UC_HOOK_CODE, reinterpret_cast<void *>(RefusingHook::code), &hook,
                       b.sym("busy_loop"), b.sym("busy_loop"));
    Result r = b.machine.run();
    EXPECT_TRUE(hook.accepted_went_on) << "an accepted call leaves the run going";
    EXPECT_EQ(hook.passes, 3) << "the engine stopped at the refused call";
    EXPECT_EQ(r.reason, EndReason::internal_error);
    EXPECT_EQ(r.detail, fmt::format("uc_mem_map: {}", uc_strerror(UC_ERR_ARG)));
    EXPECT_LT(r.instructions, 20u);
    EXPECT_EQ(host_exit_status(r), 1);
    EXPECT_EQ(b.machine.run().detail, r.detail) << "a later run returns the same ending";
    EXPECT_EQ(hook.passes, 3);
}

// The first refusal is the one the run ends with: a second refused call does not replace it.
TEST(EngineCall, TheFirstRefusalNamesTheEnding) {
    HostBoot b("basic_guest");
    EXPECT_FALSE(
        b.machine.engine_ok(uc_mem_map(b.machine.uc(), 0x1001, 0x1000, UC_PROT_ALL), "uc_mem_map"));
    EXPECT_FALSE(b.machine.engine_ok(uc_mem_map(b.machine.uc(), 0x2001, 0x1000, UC_PROT_ALL),
                                     "a second uc_mem_map"));
    Result r = b.machine.run();
    EXPECT_EQ(r.reason, EndReason::internal_error);
    EXPECT_EQ(r.detail, fmt::format("uc_mem_map: {}", uc_strerror(UC_ERR_ARG)));
    EXPECT_EQ(r.instructions, 0u) << "nothing runs after the refusal";
}

// The drop of the translation at a partial run's target is the range [address, address + 1)
// in 64 bits: at 0xFFFFFFFF a 32-bit end wraps to 0, which the engine refuses, and the
// partial run would end as an internal error instead of running to the spin.
TEST(EngineCall, RunUntilTheLastAddressDropsItsTranslation) {
    HostBoot b("basic_guest");
    b.start_at("far_spin");
    EXPECT_FALSE(b.machine.run_until(0xFFFFFFFFu)) << "the target is never reached";
    Result r = b.machine.result();
    EXPECT_EQ(r.reason, EndReason::spin) << r.detail;
    EXPECT_EQ(r.spin_address, b.sym("far_spin"));
}

} // namespace
} // namespace hvsim::testing
