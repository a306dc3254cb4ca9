// vga_fill_message as the image has it, called on the reference machine after a loader
// boot has installed the image's tables: how many copies of a cell string it writes, what
// it leaves alone, and the registers it keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_run.h"
#include "kernel/x86/descriptor.h"

namespace {

constexpr uint32_t screen = 0xB8000, screen_bytes = 4000;
constexpr uint32_t cells_at = 0x300000; // free memory far from the image and the pool's use
constexpr uint32_t return_at =
    0x301000;                    // a jump to itself, where the call returns and the run ends
constexpr uint8_t before = 0x5A; // what the screen (and the bytes past it) held
constexpr uint32_t spare_selector = 0x30; // the first of the GDT's unused descriptors

struct FillCase {
    const char *name;
    uint32_t length; // of the cell string, in bytes
    uint32_t copies; // written from the top-left cell on
    uint32_t copied; // bytes written, the rest of the screen keeps its contents
};

void PrintTo(const FillCase &c, std::ostream *os) {
    *os << c.name;
}

const FillCase fill_cases[] = {
    // A further copy is written only while it would end strictly before the screen's end.
    {"two_bytes", 2, 1999, 3998},
    {"double_fault_message", 28, 142, 3976},
    {"return_message", 48, 83, 3984},
    {"eight_bytes", 8, 499, 3992},
    {"three_bytes", 3, 1333, 3999},
    {"whole_screen", 4000, 1, 4000},
    {"empty", 0, 0, 0},
    // Longer than the screen: cut at its end, nothing written past it.
    {"longer_than_the_screen", 4002, 1, 4000},
};

class VgaFillMessage : public testing::TestWithParam<FillCase> {};

TEST_P(VgaFillMessage, CopiesAndLeavesTheRest) {
    const FillCase &c = GetParam();
    host_boot::HostBoot b = host_boot::boot();
    ASSERT_TRUE(b.run_to("payload_main"));
    hvsim::Machine &m = *b.machine;

    std::vector<uint8_t> cells(c.length + 1, 0);
    for (uint32_t i = 0; i < c.length; ++i)
        cells[i] = uint8_t(0x21 + i % 90); // never zero
    const std::vector<uint8_t> old(screen_bytes + 16, before);
    const uint8_t spin[2] = {0xEB, 0xFE};
    ASSERT_TRUE(m.write_phys(screen, old.data(), old.size()));
    ASSERT_TRUE(m.write_phys(cells_at, cells.data(), cells.size()));
    ASSERT_TRUE(m.write_phys(return_at, spin, sizeof spin));

    // vga_fill_message(cells) called from return_at, with registers it must keep.
    const uint32_t esp = m.reg(UC_X86_REG_ESP) - 64;
    ASSERT_TRUE(m.write32(esp, return_at));
    ASSERT_TRUE(m.write32(esp + 4, cells_at));
    m.set_reg(UC_X86_REG_ESP, esp);
    m.set_reg(UC_X86_REG_EBX, 0x11111111);
    m.set_reg(UC_X86_REG_ESI, 0x22222222);
    m.set_reg(UC_X86_REG_EDI, 0x33333333);
    m.set_reg(UC_X86_REG_EBP, 0x44444444);
    // ES names a flat data segment based at 64 KiB (written into a spare slot of the GDT):
    // a copy that went through the caller's ES would land that far past the screen. The
    // routine loads ES from DS itself and gives this one back.
    const uint64_t shifted_data = x86_segment_quad(x86_segment_encode(0x10000, 0xFFFFF, 0x93, 0xC));
    ASSERT_TRUE(m.write_phys(b.symbol("boot_gdt") + spare_selector, &shifted_data, 8));
    m.set_reg(UC_X86_REG_ES, spare_selector);
    m.set_reg(UC_X86_REG_EIP, b.symbol("vga_fill_message"));
    const hvsim::Result r = m.run();
    ASSERT_EQ(r.reason, hvsim::EndReason::spin) << r.detail;
    ASSERT_EQ(r.spin_address, return_at) << r.detail;

    std::vector<uint8_t> now(screen_bytes + 16);
    ASSERT_TRUE(m.read_phys(screen, now.data(), now.size()));
    uint32_t first_wrong = UINT32_MAX;
    for (uint32_t i = 0; i < now.size() && first_wrong == UINT32_MAX; ++i) {
        const uint8_t expected = i < c.copied ? cells[i % c.length] : before;
        if (now[i] != expected)
            first_wrong = i;
    }
    EXPECT_EQ(first_wrong, UINT32_MAX) << "first differing byte at screen offset " << first_wrong;
    EXPECT_EQ(c.copied, c.length == 0 ? 0 : std::min(c.copies * c.length, screen_bytes));

    EXPECT_EQ(m.reg(UC_X86_REG_ESP), esp + 4) << "a plain return";
    EXPECT_EQ(m.reg(UC_X86_REG_EBX), 0x11111111u);
    EXPECT_EQ(m.reg(UC_X86_REG_ESI), 0x22222222u);
    EXPECT_EQ(m.reg(UC_X86_REG_EDI), 0x33333333u);
    EXPECT_EQ(m.reg(UC_X86_REG_EBP), 0x44444444u);
    EXPECT_EQ(m.reg(UC_X86_REG_ES), spare_selector);
    EXPECT_EQ(m.reg(UC_X86_REG_EFLAGS) & 0x400u, 0u) << "direction flag clear";
}

INSTANTIATE_TEST_SUITE_P(Cells, VgaFillMessage, testing::ValuesIn(fill_cases),
                         [](const testing::TestParamInfo<FillCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
