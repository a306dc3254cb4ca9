// Probes of the CPU engine in real-address mode (raw Unicorn 2.1.1, a few bytes of code
// each): what the PC's real-mode support relies on. docs/unicorn.md lists each point.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace hvsim::testing {
namespace {

constexpr uint64_t gdt_at = 0x12000;

struct RealModeEngine {
    RealModeEngine() {
        EXPECT_EQ(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), UC_ERR_OK);
        EXPECT_EQ(uc_mem_map(uc, 0, 1u << 20, UC_PROT_ALL), UC_ERR_OK);
        uc_hook h;
        uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(on_interrupt), this, 1, 0);
        uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block), this, 1, 0);
        set(UC_X86_REG_ESP, 0x7000);
    }
    ~RealModeEngine() { uc_close(uc); }
    void put(uint64_t at, const std::vector<uint8_t> &bytes) {
        EXPECT_EQ(uc_mem_write(uc, at, bytes.data(), bytes.size()), UC_ERR_OK);
    }
    uint32_t get(int reg) {
        uint32_t v = 0;
        uc_reg_read(uc, reg, &v);
        return v;
    }
    uint32_t word_at(uint64_t at) {
        uint32_t v = 0;
        uc_mem_read(uc, at, &v, 4);
        return v;
    }
    void set(int reg, uint32_t v) { EXPECT_EQ(uc_reg_write(uc, reg, &v), UC_ERR_OK); }
    static void on_interrupt(uc_engine *, uint32_t intno, void *user) {
        auto *e = static_cast<RealModeEngine *>(user);
        e->vectors.push_back(intno);
        e->eip_at_interrupt.push_back(e->get(UC_X86_REG_EIP));
        e->sp_at_interrupt.push_back(e->get(UC_X86_REG_ESP));
    }
    static void on_block(uc_engine *, uint64_t address, uint32_t, void *user) {
        static_cast<RealModeEngine *>(user)->blocks.push_back(address);
    }
    uc_engine *uc = nullptr;
    std::vector<uint32_t> vectors, eip_at_interrupt, sp_at_interrupt;
    std::vector<uint64_t> blocks;
};

// The way kernels leave protected mode and come back, at 0x1000 with the flat code segment
// 0x08: a far jump to the 16-bit segment 0x18, CR0.PE cleared, a far jump to 0x0100:0x001B;
// there DS 0x0200 and a store to [0x10] (0x2010), INT 0x30; then LGDT, CR0.PE set and a far
// jump to 0x08, and a 32-bit store to 0x3000. The engine does all of it; it reports real-mode
// blocks at their linear address (CS * 16 + IP), while EIP holds the offset, and INT n
// reaches the interrupt hook with nothing pushed and EIP after the instruction: the machine
// delivers it through the vector table.
TEST(EngineRealMode, LeavesProtectedModeAndComesBack) {
    RealModeEngine e;
    const uint64_t flat = 0x00CF000000000000ull | 0xFFFF, small = 0xFFFF;
    const uint64_t gdt[5] = {0, flat | (0x9Aull << 40), flat | (0x92ull << 40),
                             small | (0x9Aull << 40), small | (0x92ull << 40)};
    EXPECT_EQ(uc_mem_write(e.uc, gdt_at, gdt, sizeof gdt), UC_ERR_OK);
    uc_x86_mmr gdtr{0, gdt_at, sizeof gdt - 1, 0};
    EXPECT_EQ(uc_reg_write(e.uc, UC_X86_REG_GDTR, &gdtr), UC_ERR_OK);
    e.set(UC_X86_REG_CS, 0x08);
    e.set(UC_X86_REG_DS, 0x10);
    e.set(UC_X86_REG_SS, 0x10);
    e.put(0x1000,
          {0xea, 0x07, 0x10, 0x00, 0x00, 0x18, 0x00, 0xb8, 0x20, 0x00, 0x8e, 0xd8, 0x0f, 0x20,
           0xc0, 0x66, 0x83, 0xe0, 0xfe, 0x0f, 0x22, 0xc0, 0xea, 0x1b, 0x00, 0x00, 0x01, 0xb8,
           0x00, 0x02, 0x8e, 0xd8, 0xc7, 0x06, 0x10, 0x00, 0x34, 0x12, 0xcd, 0x30, 0x2e, 0x66,
           0x0f, 0x01, 0x16, 0x58, 0x00, 0x0f, 0x20, 0xc0, 0x66, 0x83, 0xc8, 0x01, 0x0f, 0x22,
           0xc0, 0x66, 0xea, 0x41, 0x10, 0x00, 0x00, 0x08, 0x00, 0x66, 0xb8, 0x10, 0x00, 0x8e,
           0xd8, 0xc7, 0x05, 0x00, 0x30, 0x00, 0x00, 0xde, 0xc0, 0x00, 0x00, 0xf4, 0x90, 0x90,
           0x90, 0x90, 0x90, 0x90, 0x27, 0x00, 0x00, 0x20, 0x01, 0x00});
    EXPECT_EQ(uc_emu_start(e.uc, 0x1000, 0, 0, 0), UC_ERR_OK);
    EXPECT_EQ(e.word_at(0x2010) & 0xFFFF, 0x1234u) << "DS 0x0200 in real-address mode";
    EXPECT_EQ(e.word_at(0x3000), 0xC0DEu) << "back in 32-bit protected mode";
    EXPECT_EQ(e.get(UC_X86_REG_CS), 0x08u);
    EXPECT_EQ(e.get(UC_X86_REG_CR0) & 1, 1u);
    EXPECT_NE(std::find(e.blocks.begin(), e.blocks.end(), 0x101Bu), e.blocks.end())
        << "the real-mode block at 0x0100:0x001B is reported at 0x101B";
    ASSERT_EQ(e.vectors, std::vector<uint32_t>{0x30});
    EXPECT_EQ(e.eip_at_interrupt[0], 0x28u) << "the offset after INT 0x30";
    EXPECT_EQ(e.sp_at_interrupt[0], 0x7000u) << "nothing pushed";
}

// A host write of CS in real-address mode gives the segment its base (CS * 16), and
// uc_emu_start's address is the offset in it; IRET pops a 16-bit frame: IP, CS and FLAGS.
// The machine's real-mode delivery writes CS that way and the kernel's IRET returns.
TEST(EngineRealMode, AHostWriteOfCsSetsItsBaseAndIretPopsSixBytes) {
    RealModeEngine e;
    e.set(UC_X86_REG_CR0, 0x10); // ET, PE clear
    e.set(UC_X86_REG_CS, 0x0100);
    e.set(UC_X86_REG_SS, 0);
    e.set(UC_X86_REG_EFLAGS, 0x2);
    // push 0x0003 (FLAGS: CF); push 0x0300 (CS); push 0x0010 (IP); iret
    e.put(0x1000, {0x68, 0x03, 0x00, 0x68, 0x00, 0x03, 0x68, 0x10, 0x00, 0xCF});
    e.put(0x3010, {0xF4}); // hlt
    EXPECT_EQ(uc_emu_start(e.uc, 0, 0, 0, 0), UC_ERR_OK);
    EXPECT_EQ(e.get(UC_X86_REG_CS), 0x0300u);
    EXPECT_EQ(e.get(UC_X86_REG_EIP), 0x11u) << "after the HLT at 0x0300:0x0010";
    EXPECT_EQ(e.get(UC_X86_REG_ESP), 0x7000u);
    EXPECT_EQ(e.get(UC_X86_REG_EFLAGS) & 1, 1u) << "FLAGS from the frame";
    ASSERT_FALSE(e.blocks.empty());
    EXPECT_EQ(e.blocks.front(), 0x1000u);
}

} // namespace
} // namespace hvsim::testing
