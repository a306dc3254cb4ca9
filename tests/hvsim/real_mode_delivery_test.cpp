// Delivery in real-address mode, called on a booted machine put into real-address mode by
// the test: the frame on SS:SP (and SP wrapping within its segment), the entry read at
// IDTR's base, the flags cleared and kept, a vector past IDTR's limit, and the triple fault
// that a vector table without room for #GP and #DF makes of it.
#include <gtest/gtest.h>

#include "hvsim/x86/x86_delivery.h"
#include "hvsim/x86/x86_records.h"
#include "tests/hvsim/host_boot.h"

namespace hvsim::testing {
namespace {

constexpr uint32_t cf = 1, tf = 1u << 8, if_ = 1u << 9, ac = 1u << 18;

struct RealMode {
    HostBoot b{"basic_guest"};
    Machine &m = b.machine;
    // CR0.PE clear; CS 0x0800:0x0042, SS 0x0100 with `esp`, the vector table at `idt_base`.
    RealMode(uint32_t esp, uint32_t idt_base, uint16_t idt_limit, uint32_t eflags) {
        m.set_reg(UC_X86_REG_CR0, 0x10);
        m.set_reg(UC_X86_REG_CS, 0x0800);
        m.set_reg(UC_X86_REG_SS, 0x0100);
        m.set_reg(UC_X86_REG_ESP, esp);
        m.set_reg(UC_X86_REG_EIP, 0x0042);
        m.set_reg(UC_X86_REG_EFLAGS, eflags);
        uc_x86_mmr idtr{0, idt_base, idt_limit, 0};
        uc_reg_write(m.uc(), UC_X86_REG_IDTR, &idtr);
    }
    uint16_t word(uint32_t at) {
        uint16_t v = 0;
        EXPECT_TRUE(m.read_phys(at, &v, 2));
        return v;
    }
};

struct FrameCase {
    const char *name;
    uint32_t esp;                    // before
    uint32_t esp_then;               // after: SP wraps, ESP's upper half stays
    uint32_t ip_at, cs_at, flags_at; // where the frame's words lie (SS 0x0100)
};

TEST(RealModeDelivery, PushesFlagsCsAndIpAndEntersTheVectorsEntry) {
    const FrameCase cases[] = {
        {"plain", 0x0010, 0x000A, 0x100A, 0x100C, 0x100E},
        {"sp wraps within the segment", 0x12340002, 0x1234FFFC, 0x10FFC, 0x10FFE, 0x1000},
    };
    for (const FrameCase &c : cases) {
        RealMode r(c.esp, 0x2000, 0x3FF, 0x2 | cf | tf | if_ | ac);
        const uint16_t entry[2] = {0x1234, 0x5678};
        r.m.write_phys(0x2000 + 0x21 * 4, entry, sizeof entry);
        const x86::Delivery d = x86::deliver(r.m, 0x21, 0u, x86::EventKind::external);
        ASSERT_TRUE(d.delivered) << c.name << ": " << d.why;
        EXPECT_EQ(r.m.reg(UC_X86_REG_CS), 0x5678u) << c.name;
        EXPECT_EQ(r.m.eip(), 0x1234u) << c.name;
        EXPECT_EQ(r.m.code_linear(0x1234), 0x5678u * 16 + 0x1234) << c.name;
        EXPECT_EQ(r.m.reg(UC_X86_REG_ESP), c.esp_then) << c.name;
        EXPECT_EQ(r.word(c.ip_at), 0x0042u) << c.name;
        EXPECT_EQ(r.word(c.cs_at), 0x0800u) << c.name;
        EXPECT_EQ(r.word(c.flags_at), 0x2 | cf | tf | if_) << c.name << ": FLAGS as they were";
        EXPECT_EQ(r.m.reg(UC_X86_REG_EFLAGS), 0x2 | cf)
            << c.name << ": IF, TF and AC cleared, CF kept";
        EXPECT_EQ(r.m.cpl(), 0u);
    }
}

TEST(RealModeDelivery, AVectorPastTheLimitRaisesGeneralProtectionAndChangesNothing) {
    RealMode r(0x0010, 0, 0x3F, 0x202);
    const x86::Delivery d = x86::deliver(r.m, 0x10, std::nullopt, x86::EventKind::software);
    EXPECT_FALSE(d.delivered);
    ASSERT_TRUE(d.fault);
    EXPECT_EQ(d.fault->vector, 13u);
    EXPECT_FALSE(d.fault->error_code) << "real-address mode pushes no error code";
    EXPECT_EQ(r.m.reg(UC_X86_REG_ESP), 0x0010u);
    EXPECT_EQ(r.m.reg(UC_X86_REG_CS), 0x0800u);
    EXPECT_EQ(r.m.eip(), 0x0042u);
}

// A table of one entry: #GP and #DF do not fit either, and the processor shuts down. The
// ending names the linear address, CS * 16 + IP, and its instruction as 16-bit code.
TEST(RealModeDelivery, ATableWithoutRoomEndsAsATripleFault) {
    RealMode r(0x0010, 0, 3, 0x202);
    const uint8_t mov_ax[] = {0xB8, 0x34, 0x12, 0x90, 0x90}; // mov ax, 0x1234
    r.m.write_phys(0x8042, mov_ax, sizeof mov_ax);
    Interrupt irq;
    irq.vector = 0x20;
    irq.external = true;
    EXPECT_TRUE(r.b.platform.on_interrupt(r.m, irq));
    EXPECT_TRUE(r.m.ended());
    const Result result = r.m.run();
    EXPECT_EQ(result.reason, EndReason::triple_fault) << result.summary;
    EXPECT_NE(result.summary.find("vector 32 at 0x00008042: mov ax, 0x1234"), std::string::npos)
        << result.summary;
}

} // namespace
} // namespace hvsim::testing

namespace hvsim::testing {
namespace {

// The PC's system instructions in real-address mode too: RDTSC reads the instruction clock
// (a few instructions into the run, where the host's counter would read billions), and MOV
// to CR4 of a bit CPUID does not offer (LA57) raises #GP, delivered through the vector table
// with the frame naming the MOV.
TEST(RealModeDelivery, SystemInstructionsAreThePcsInRealModeToo) {
    RealMode r(0x0010, 0, 0x3FF, 0x2);
    const uint8_t code[] = {0x0F, 0x31,                         // 0x42 rdtsc
                            0x66, 0x89, 0xC3,                   // 0x44 mov ebx, eax
                            0x66, 0xB8, 0x00, 0x10, 0x00, 0x00, // 0x47 mov eax, 0x1000
                            0x0F, 0x22, 0xE0,                   // 0x4D mov cr4, eax
                            0xF4};                              // 0x50 hlt
    r.m.write_phys(0x8042, code, sizeof code);
    const uint16_t gp_entry[2] = {0x0000, 0x0A00};
    r.m.write_phys(13 * 4, gp_entry, sizeof gp_entry);
    const uint8_t hlt = 0xF4;
    r.m.write_phys(0xA000, &hlt, 1);
    const Result result = r.m.run();
    EXPECT_EQ(result.reason, EndReason::halt) << result.summary;
    EXPECT_NE(result.summary.find("at 0x0000a000"), std::string::npos) << result.summary;
    EXPECT_LT(r.m.reg(UC_X86_REG_EBX), 100u) << "the instruction clock";
    EXPECT_EQ(r.m.reg(UC_X86_REG_CR4) & 0x1000, 0u);
    EXPECT_EQ(r.word(0x100A), 0x004Du) << "the frame names the MOV to CR4";
}

} // namespace
} // namespace hvsim::testing

namespace hvsim::testing {
namespace {

// The stubs the vector table names at boot, each run from its vector with a frame whose
// IRET returns to a HLT: the ports each writes, and AX and the carry flag it hands back.
struct StubCase {
    uint8_t vector;
    std::vector<std::pair<uint16_t, uint32_t>> writes; // port, value
    uint32_t ax;                                       // AX after it (0x1234 before)
    bool carry;                                        // CF after it (clear before)
};

TEST(RealModeDelivery, TheVectorTablesStubsAtBoot) {
    const StubCase cases[] = {
        {0x08, {{0x20, 0x20}}, 0x1234, false}, // the master's end of interrupt
        {0x0F, {{0x20, 0x20}}, 0x1234, false},
        {0x70, {{0xA0, 0x20}, {0x20, 0x20}}, 0x1234, false}, // the slave's, then the master's
        {0x77, {{0xA0, 0x20}, {0x20, 0x20}}, 0x1234, false},
        {0x10, {}, 0x8634, true}, // a BIOS service: not supported
        {0x15, {}, 0x8634, true},
        {0x1A, {}, 0x8634, true},
        {0x00, {}, 0x1234, false}, // IRET
        {0x1B, {}, 0x1234, false},
        {0x60, {}, 0x1234, false},
    };
    for (const StubCase &c : cases) {
        RealMode r(0x0010, 0, 0x3FF, 0x2);
        uint16_t entry[2] = {};
        ASSERT_TRUE(r.m.read_phys(c.vector * 4, entry, sizeof entry));
        EXPECT_EQ(entry[1], 0xF000u) << int(c.vector);
        // The frame an interrupt at 0x0800:0x0042 (a HLT) would have pushed on SS 0x0100.
        const uint16_t frame[3] = {0x0042, 0x0800, 0x0002};
        r.m.write_phys(0x1000 + 0x000A, frame, sizeof frame);
        const uint8_t hlt = 0xF4;
        r.m.write_phys(0x8042, &hlt, 1);
        r.m.set_reg(UC_X86_REG_ESP, 0x000A);
        r.m.set_reg(UC_X86_REG_CS, entry[1]);
        r.m.set_reg(UC_X86_REG_EIP, entry[0]);
        r.m.set_reg(UC_X86_REG_EAX, 0x1234);
        const Result result = r.m.run();
        EXPECT_EQ(result.reason, EndReason::halt) << int(c.vector) << ": " << result.summary;
        EXPECT_NE(result.summary.find("at 0x00008042"), std::string::npos) << result.summary;
        std::vector<std::pair<uint16_t, uint32_t>> writes;
        for (const PortAccess &a : result.ports)
            if (a.out)
                writes.emplace_back(a.port, a.value);
        EXPECT_EQ(writes, c.writes) << int(c.vector);
        EXPECT_EQ(r.m.reg(UC_X86_REG_EAX) & 0xFFFF, c.ax) << int(c.vector);
        EXPECT_EQ((r.m.reg(UC_X86_REG_EFLAGS) & 1) != 0, c.carry) << int(c.vector);
        EXPECT_EQ(r.m.reg(UC_X86_REG_ESP), 0x0010u) << int(c.vector);
    }
}

} // namespace
} // namespace hvsim::testing
