// The two fatal ends of a loader boot on the reference machine: an exception once the
// image's own tables are in force ends in the double-fault handler's log line and screen,
// and a start-up routine that returns ends in the return message. Both spin.
#include <gmock/gmock.h>

#include "host_run.h"
#include "hvsim/x86/x86_delivery.h"
#include "kernel/x86/descriptor.h"

namespace {

constexpr uint8_t PATTERN_CHAR = '.';
constexpr uint8_t PATTERN_ATTR = 0x07;

// Fills the screen with a pattern, so that "untouched" cells can be told apart.
void paint_screen(hvsim::Machine &m) {
    std::vector<uint8_t> cells(4000);
    for (size_t i = 0; i < cells.size(); i += 2) {
        cells[i] = PATTERN_CHAR;
        cells[i + 1] = PATTERN_ATTR;
    }
    ASSERT_TRUE(m.write_phys(hvsim::Machine::vga_text, cells.data(), cells.size()));
}

// `copies` copies of `text` in light magenta from the top-left cell, then the pattern.
void expect_fill(const hvsim::Machine &m, const std::string &text, size_t copies,
                 size_t untouched) {
    std::vector<uint8_t> cells(4000);
    ASSERT_TRUE(m.read_phys(hvsim::Machine::vga_text, cells.data(), cells.size()));
    ASSERT_EQ(text.size() * copies + untouched, 2000u) << "the case's own arithmetic";
    for (size_t cell = 0; cell < 2000; ++cell) {
        const bool filled = cell < text.size() * copies;
        ASSERT_EQ(cells[2 * cell],
                  filled ? static_cast<uint8_t>(text[cell % text.size()]) : PATTERN_CHAR)
            << "cell " << cell;
        ASSERT_EQ(cells[2 * cell + 1], filled ? 0x0D : PATTERN_ATTR) << "cell " << cell;
    }
}

struct FaultCase {
    const char *name;
    const char *stop_at;
    // Raises the exception at the stop; false when the machine refused.
    bool (*raise)(hvsim::Machine &);
    unsigned vector; // the exception the processor then tries to deliver

    friend void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }
};

bool general_protection(hvsim::Machine &m) {
    return m.inject_exception(13, 0);
}
bool page_fault(hvsim::Machine &m) {
    return m.inject_exception(14, 2);
}

// A #GP taken with a stack that holds exactly the double fault's frame (error code, EIP, CS,
// EFLAGS) above address 0, so that one more push would wrap to the top of the address
// space, where there is no memory: the handler must log before it touches the stack. The
// data segment registers are null and SS names a flat copy of the kernel data segment in a
// spare GDT slot, so that the reload of all five to 0x18 shows (the emulator does not refuse
// accesses through a null segment, so it cannot show the order of log and reload).
bool general_protection_without_stack_or_data_segments(hvsim::Machine &m) {
    constexpr uint32_t spare_selector = 0x30;
    const uint64_t flat_data =
        x86_segment_quad(x86_segment_encode(0, 0xFFFFF, 0x93, X86_FLAGS_4K_32BIT));
    if (!m.write_phys(*m.symbol("boot_gdt") + spare_selector, &flat_data, sizeof flat_data))
        return false;
    m.set_reg(UC_X86_REG_SS, spare_selector);
    for (int seg : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS})
        m.set_reg(seg, 0);
    m.set_reg(UC_X86_REG_ESP, 16);
    return m.inject_exception(13, 0);
}

// FNINIT where the machine stands: with CR0.EM set it raises vector 7, which has no gate.
bool x87_instruction(hvsim::Machine &m) {
    const uint8_t fninit[] = {0xDB, 0xE3};
    if (!m.write_phys(m.eip(), fninit, sizeof fninit))
        return false;
    // The block holding it is already translated; drop just that one.
    return uc_ctl_remove_cache(m.uc(), m.eip(), m.eip() + sizeof fninit) == UC_ERR_OK;
}

class HostDoubleFault : public testing::TestWithParam<FaultCase> {};

TEST_P(HostDoubleFault, OneLogLineAndTheFullScreen) {
    const FaultCase &c = GetParam();
    host_boot::HostBoot b = host_boot::boot();
    ASSERT_TRUE(b.run_to(c.stop_at));
    const size_t lines_before = b.machine->result().log.size();
    paint_screen(*b.machine);
    // The upper half of the boot stack, which the handler leaves alone: its own stack starts
    // 0x800 below the top. Only the frame that delivering the double fault pushes may change.
    const uint32_t stack_top = b.symbol("boot_stack") + 4096, upper = stack_top - 0x800;
    std::vector<uint8_t> upper_before(0x800);
    ASSERT_TRUE(b.machine->read_phys(upper, upper_before.data(), upper_before.size()));
    const uint32_t esp_before = b.machine->reg(UC_X86_REG_ESP);
    ASSERT_TRUE(c.raise(*b.machine));

    const hvsim::Result r = b.finish();
    const std::vector<std::string> &deliveries = b.platform->deliveries();
    // Each empty IDT entry raises #GP: at once a double fault after a contributory fault or
    // a page fault; after a benign one (#NM) that #GP is delivered, and it makes the double
    // fault.
    const bool contributory = hvsim::x86::makes_double_fault(c.vector, 13);
    ASSERT_EQ(deliveries.size(), contributory ? 2u : 3u);
    EXPECT_THAT(deliveries.front(),
                testing::StartsWith("vector " + std::to_string(c.vector) + " "));
    if (!contributory)
        EXPECT_THAT(deliveries[1], testing::StartsWith("vector 13 "));
    EXPECT_THAT(deliveries.back(), testing::StartsWith("vector 8 "));
    ASSERT_EQ(r.log.size(), lines_before + 1) << b.log_text();
    EXPECT_EQ(r.log.back(), "\n***** Double fault!\n");
    EXPECT_EQ(r.reason, hvsim::EndReason::spin) << r.detail;
    EXPECT_THAT(r.spin_symbol, testing::StartsWith("double_fault_entry")) << r.detail;
    EXPECT_EQ(r.registers.eflags & 0x200u, 0u);
    for (uint16_t seg :
         {r.registers.ds, r.registers.es, r.registers.fs, r.registers.gs, r.registers.ss})
        EXPECT_EQ(seg, 0x18u);
    expect_fill(*b.machine, "Double fault! ", 142, 12);

    EXPECT_EQ(r.registers.esp, upper - 4) << "spins on the lower half, its one argument pushed";
    std::vector<uint8_t> upper_after(0x800);
    ASSERT_TRUE(b.machine->read_phys(upper, upper_after.data(), upper_after.size()));
    for (uint32_t i = 0; i < upper_after.size(); ++i) {
        const uint32_t addr = upper + i;
        if (addr >= esp_before - 16 && addr < esp_before)
            continue; // the double fault's frame, where the interrupted code's stack was
        ASSERT_EQ(upper_after[i], upper_before[i]) << "boot stack byte at 0x" << std::hex << addr;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, HostDoubleFault,
    testing::Values(
        FaultCase{"GeneralProtectionAtPayloadMain", "payload_main", general_protection, 13},
        FaultCase{"GeneralProtectionAtStartUp", "boot_host_start", general_protection, 13},
        FaultCase{"PageFaultDuringTheScan", "lmm_add_free", page_fault, 14},
        FaultCase{"GeneralProtectionWithoutStackOrDataSegments", "payload_main",
                  general_protection_without_stack_or_data_segments, 13},
        FaultCase{"X87InstructionAfterEm", "payload_main", x87_instruction, 7}),
    [](const testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

class HostReturn : public testing::TestWithParam<const char *> {};

// boot_host_start made to return at once, or after payload_main returned.
TEST_P(HostReturn, ReturnMessageFillsTheScreen) {
    host_boot::HostBoot b = host_boot::boot();
    ASSERT_TRUE(b.run_to(GetParam()));
    paint_screen(*b.machine);
    b.machine->force_return(0);

    const hvsim::Result r = b.finish();
    EXPECT_TRUE(r.log.empty()) << b.log_text();
    EXPECT_EQ(r.reason, hvsim::EndReason::spin) << r.detail;
    EXPECT_THAT(r.spin_symbol, testing::StartsWith("boot_entry")) << r.detail;
    EXPECT_EQ(r.registers.eflags & 0x200u, 0u);
    expect_fill(*b.machine, "Kernel cannot return()! ", 83, 8);
}

INSTANTIATE_TEST_SUITE_P(Routines, HostReturn, testing::Values("boot_host_start", "payload_main"));

} // namespace
