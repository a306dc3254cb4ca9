// The interrupt controllers' port sequences, the task-state segment found through the live
// GDTR, and the descriptor base encoder.
#include <gtest/gtest.h>

#include "support/kernel.h"
#include "x86/descriptor.h"

namespace {

using Writes = std::vector<host::PortAccess>;

host::PortAccess out8(uint16_t port, uint32_t value) {
    return {port, 1, value};
}

TEST(Pic, InitWritesTheTwelveStepsInOrder) {
    pic_init(0x40, 0x48);
    EXPECT_EQ(host::port_writes(),
              (Writes{out8(0x20, 0x11), out8(0x21, 0x40), out8(0x21, 0x04), out8(0x21, 0x01),
                      out8(0xA0, 0x11), out8(0xA1, 0x48), out8(0xA1, 0x02), out8(0xA1, 0x01),
                      out8(0x20, 0x20), out8(0xA0, 0x20), out8(0xA1, 0x00), out8(0x21, 0x00)}));
    EXPECT_TRUE(host::port_reads().empty());
}

TEST(Pic, InterruptSetupPlacesTheLinesAt0x20And0x28) {
    interrupt_setup();
    const Writes w = host::port_writes();
    ASSERT_EQ(w.size(), 12u);
    EXPECT_EQ(w[1], out8(0x21, 0x20));
    EXPECT_EQ(w[5], out8(0xA1, 0x28));
}

TEST(Pic, AckWritesBySourceLine) {
    const struct {
        uint32_t line;
        Writes writes;
    } cases[] = {
        {0, {out8(0x20, 0x60)}},
        {3, {out8(0x20, 0x63)}},
        {7, {out8(0x20, 0x67)}},
        {8, {out8(0xA0, 0x60), out8(0x20, 0x62)}},
        {10, {out8(0xA0, 0x62), out8(0x20, 0x62)}},
        {15, {out8(0xA0, 0x67), out8(0x20, 0x62)}},
        {16, {}},
        {0xFF, {}},
        {0x107, {out8(0x20, 0x67)}}, // the line is taken as 8 bits
        {0x10A, {out8(0xA0, 0x62), out8(0x20, 0x62)}},
    };
    for (const auto &c : cases) {
        host::reset();
        pic_ack(c.line);
        EXPECT_EQ(host::port_writes(), c.writes) << "line " << c.line;
    }
}

TEST(Pic, NonSpecificAcks) {
    pic_ack_any_master();
    EXPECT_EQ(host::port_writes(), Writes{out8(0x20, 0x20)});
    host::reset();
    pic_ack_any_slave();
    EXPECT_EQ(host::port_writes(), (Writes{out8(0xA0, 0x20), out8(0x20, 0x62)}));
}

TEST(Descriptor, BaseRoundTrips) {
    for (uint32_t base : {0u, 1u, 0xFFFFu, 0x10000u, 0x00FF0000u, 0xFF000000u, 0x12345678u,
                          0xFFFFFFFFu, 0x00100ABCu}) {
        const x86_descriptor_words d = x86_descriptor_with_base(base);
        EXPECT_EQ(x86_descriptor_base(d), base) << std::hex << base;
        EXPECT_EQ(d.high & 0x00FFFF00u, 0u) << "only base bits set";
    }
    // A real task-state descriptor: base 0x00123456, limit 0x67, type 0x89.
    EXPECT_EQ(x86_descriptor_base({0x34560067u, 0x00008912u}), 0x00123456u);
}

// A descriptor table with the task-state segment's descriptor at entry 1, limit and flags
// filled in as a real one has them, so only the base bits may be read.
struct FakeGdt {
    alignas(8) uint32_t words[8];
    alignas(4) uint8_t tss[104];

    explicit FakeGdt(uint32_t noise) {
        for (uint32_t &w : words)
            w = noise;
        const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tss));
        const x86_descriptor_words d = x86_descriptor_with_base(base);
        words[2] = d.low | 0x0067u;
        words[3] = d.high | 0x00408900u;
        std::memset(tss, 0, sizeof tss);
    }
    uint32_t address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(words)); }
};

TEST(TaskState, BaseComesFromTheLiveTableWhereverItIs) {
    FakeGdt first(0), second(0xFFFFFFFFu);
    host::cpu().gdt_base = first.address();
    EXPECT_EQ(x86_tss_base(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(first.tss)));
    host::cpu().gdt_base = second.address();
    EXPECT_EQ(x86_tss_base(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(second.tss)));
}

TEST(TaskState, Esp0IsTheWordAtOffset4) {
    FakeGdt gdt(0x5A5A5A5Au);
    host::cpu().gdt_base = gdt.address();
    x86_set_esp0(0xCAFEF00Du);
    uint32_t stored;
    std::memcpy(&stored, gdt.tss + 4, 4);
    EXPECT_EQ(stored, 0xCAFEF00Du);
    EXPECT_EQ(gdt.tss[0], 0);
    EXPECT_EQ(gdt.tss[8], 0);
    EXPECT_EQ(x86_get_esp0(), 0xCAFEF00Du);
}

} // namespace
