// Exceptions in a host boot, delivered through the guest's own IDT: interrupt and task
// gates, escalation to a double fault, the triple fault, error codes, repeated faults,
// invalid opcodes, injected faults and privilege switches from the host.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hvsim/engine/quirks/exception_state.h"
#include "hvsim/x86/x86_records.h"
#include "tests/hvsim/host_boot.h"

namespace hvsim::testing {
namespace {

TEST(Delivery, InvalidOpcodeWithoutGateEscalatesToDoubleFaultThroughInterruptGate) {
    HostBoot b("fault_guest");
    b.start_at("df_interrupt_gate");
    Result r = b.machine.run();
    EXPECT_EQ(r.reason, EndReason::spin);
    EXPECT_EQ(r.spin_address, b.sym("df_spin"));
    EXPECT_EQ(b.word("saved_error"), 0u) << "a double fault pushes error code 0";
    EXPECT_EQ(b.word("saved_eip"), b.sym("df_ud2")) << "the frame names the faulting instruction";
    EXPECT_EQ(b.word("handler_eflags") & x86::eflags_if, 0u);
    // An empty IDT entry is no gate: #GP (contributory) while delivering #UD (benign) is
    // delivered by itself, and its own empty entry turns it into the double fault.
    ASSERT_EQ(b.platform.deliveries().size(), 3u);
    EXPECT_NE(b.platform.deliveries()[0].find("vector 6"), std::string::npos);
    EXPECT_NE(b.platform.deliveries()[0].find("has type 0x0"), std::string::npos);
    EXPECT_NE(b.platform.deliveries()[1].find("vector 13"), std::string::npos);
    EXPECT_NE(b.platform.deliveries()[2].find("vector 8"), std::string::npos);
}

TEST(Delivery, DoubleFaultThroughTaskGateSwitchesTasks) {
    HostBoot b("fault_guest");
    b.start_at("df_task_gate");
    Result r = b.machine.run();
    EXPECT_EQ(r.spin_address, b.sym("df_task_spin"));
    EXPECT_EQ(b.word("saved_error"), 0u);
    EXPECT_EQ(b.word("saved_tr"), 0x20u);
    EXPECT_EQ(b.word("saved_link"), 0x08u) << "the new task links back to the old one";
    EXPECT_NE(b.word("handler_eflags") & x86::eflags_nt, 0u);
    EXPECT_EQ(r.registers.tr.selector, 0x20);
    EXPECT_NE(r.registers.cr0 & x86::cr0_ts, 0u);
    // The outgoing task's state was saved: its EIP is the faulting instruction.
    auto tss = b.machine.read32(b.sym("main_tss") + offsetof(x86::Tss32, eip));
    EXPECT_EQ(tss, b.sym("task_ud2"));
    uint64_t df_desc = 0;
    ASSERT_TRUE(b.machine.read_phys(r.registers.gdtr.base + 0x20, &df_desc, 8));
    EXPECT_EQ(x86::decode_descriptor(df_desc).type(), x86::tss_busy);
}

TEST(Delivery, NoDoubleFaultGateIsATripleFault) {
    HostBoot b("fault_guest");
    b.start_at("triple");
    Result r = b.machine.run();
    EXPECT_EQ(r.reason, EndReason::triple_fault);
    EXPECT_EQ(host_exit_status(r), 1);
    EXPECT_EQ(r.summary, fmt::format("triple fault: vector 6 at 0x{:08x} (triple_ud2): ud2, and "
                                     "the double fault could not be delivered: the gate of "
                                     "vector 8 has type 0x0",
                                     b.sym("triple_ud2")));
}

// The error code lives only inside the emulator's CPU state.
TEST(Delivery, GeneralProtectionFaultCarriesItsErrorCode) {
    HostBoot b("fault_guest");
    b.start_at("gp_gate");
    Result r = b.machine.run();
    EXPECT_EQ(r.spin_address, b.sym("gp_spin"));
    EXPECT_EQ(b.word("saved_error"), 0x1238u);
    EXPECT_EQ(b.word("saved_eip"), b.sym("gp_load"));
}

// Without clearing the emulator's record of the exception in flight, the second fault
// would arrive as a double fault and the third would end the run.
TEST(Delivery, RepeatedFaultsStayWhatTheyAre) {
    HostBoot b("fault_guest");
    b.start_at("gp_three");
    Result r = b.machine.run();
    EXPECT_EQ(r.spin_address, b.sym("gp_done")) << r.summary;
    EXPECT_EQ(b.word("counter"), 3u);
    EXPECT_EQ(b.word("saved_error"), 0x1238u);
    EXPECT_EQ(b.machine.exception_state().in_flight(), -1);
}

// The emulator reports an invalid opcode as an error of the run, not as an exception.
TEST(Delivery, InvalidOpcodeIsVectorSix) {
    HostBoot b("fault_guest");
    b.start_at("ud_three");
    Result r = b.machine.run();
    EXPECT_EQ(r.spin_address, b.sym("ud_done")) << r.summary;
    EXPECT_EQ(b.word("counter"), 3u);
}

TEST(Delivery, InjectedFaultIsDeliveredAtTheCurrentInstruction) {
    HostBoot b("fault_guest");
    b.start_at("idle_df");
    ASSERT_TRUE(b.machine.run_until("idle"));
    ASSERT_TRUE(b.machine.inject_exception(13, 0));
    Result r = b.machine.run();
    EXPECT_EQ(r.spin_address, b.sym("df_spin"));
    EXPECT_EQ(b.word("saved_eip"), b.sym("idle"));
    EXPECT_NE(b.platform.deliveries().front().find("vector 13"), std::string::npos);
}

// Partial runs with paging on leave no fault in flight behind: a later #GP arrives as
// itself, not as a double fault.
TEST(Delivery, EngineRestartsWithPagingOnLeaveNoFaultBehind) {
    HostBoot b("fault_guest");
    b.start_at("paging_gp");
    ASSERT_TRUE(b.machine.run_until("paging_idle"));
    ASSERT_NE(b.machine.reg(UC_X86_REG_CR0) & x86::cr0_pg, 0u);
    b.start_at("paging_gp_fault");
    Result r = b.machine.run();
    EXPECT_EQ(r.spin_address, b.sym("gp_spin")) << r.summary;
    EXPECT_EQ(b.word("saved_error"), 0x1238u);
}

// Host writes to page tables reach the processor only after a TLB flush.
TEST(Delivery, TlbFlushMakesAClearedPageTableEntryFault) {
    Config config;
    config.time_budget = std::chrono::milliseconds(2000);
    HostBoot b("fault_guest", {}, config);
    b.start_at("paging_gp");
    ASSERT_TRUE(b.machine.run_until("paging_idle"));
    b.start_at("touch");
    ASSERT_TRUE(b.machine.run_until("touch_done")) << "the probe page is now in the TLB";
    uint32_t probe = b.sym("probe_page");
    uint32_t pte_at = b.sym("page_table") + (probe >> 12) * 4;
    ASSERT_TRUE(b.machine.write32(pte_at, *b.machine.read32(pte_at) & ~1u));
    b.machine.flush_tlb();
    b.start_at("touch");
    EXPECT_FALSE(b.machine.run_until("touch_done"));
    Result r = b.machine.result();
    EXPECT_EQ(r.spin_address, b.sym("pf_spin")) << r.summary;
    EXPECT_EQ(b.word("saved_cr2"), probe);
    EXPECT_EQ(b.word("saved_error"), 0u) << "a read of a page not present, at CPL 0";
}

TEST(Delivery, PrivilegeSwitchFromTheHost) {
    HostBoot b("fault_guest");
    b.start_at("idle_df");
    ASSERT_TRUE(b.machine.run_until("idle"));
    ASSERT_TRUE(b.machine.set_privilege(3, 0x2B, 0x33));
    EXPECT_EQ(b.machine.reg(UC_X86_REG_CS), 0x2Bu);
    EXPECT_EQ(b.machine.reg(UC_X86_REG_SS), 0x33u);
    b.start_at("store_cs");
    ASSERT_TRUE(b.machine.run_until("store_cs_done"));
    EXPECT_EQ(b.word("saved_cs"), 0x2Bu) << "the guest itself sees ring 3";
    ASSERT_TRUE(b.machine.set_privilege(0, 0x10, 0x18));
    b.start_at("store_cs");
    ASSERT_TRUE(b.machine.run_until("store_cs_done"));
    EXPECT_EQ(b.word("saved_cs"), 0x10u);
}

} // namespace
} // namespace hvsim::testing
