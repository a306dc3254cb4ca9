// The interrupt controllers' port sequences, the task-state segment found through the live
// GDTR, and the descriptor base encoder.
#include <gtest/gtest.h>

#include "support/kernel.h"
#include "x86/descriptor.h"
#include "x86/paging.h"
#include "x86/vectors.h"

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
    // ASSERT, not EXPECT: a shorter log has to end the test before w[1] and w[5] are indexed.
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
        // Drops the previous case's writes, so each comparison sees one acknowledge only.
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

// The base is split over both words: bits 0-15 sit in the top half of low, bits 16-23 in the
// bottom byte of high, bits 24-31 in its top byte. 0x12345678 thus gives low 0x56780000 and high
// 0x12000034.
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

    // The descriptor stores the address of this object's own tss, so a copy would still point at
    // the original's segment. Noise stays in the other entries, where a read of the wrong one
    // yields a wrong base.
    explicit FakeGdt(uint32_t noise) {
        for (uint32_t &w : words)
            w = noise;
        // The cast keeps 32 bits, so the object must lie below 4 GiB for the stored base to reach
        // tss.
        const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tss));
        const x86_descriptor_words d = x86_descriptor_with_base(base);
        // OR is enough because the encoder leaves the non-base bits zero; limit 0x67 is the last
        // offset of the 104 bytes.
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
    // Switching tables between two calls catches a base remembered from the first.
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
    // The words on either side must stay zero: a store one word off would leave 0x0D, the value's
    // low byte, at offset 0 or 8.
    EXPECT_EQ(gdt.tss[0], 0);
    EXPECT_EQ(gdt.tss[8], 0);
    EXPECT_EQ(x86_get_esp0(), 0xCAFEF00Du);
}

// The one list every trap entry and both hypervisors read: exactly these seven exceptions
// push an error code, whatever else a vector is.
TEST(Vectors, ExactlySevenPushAnErrorCode) {
    const std::vector<uint32_t> want = {8, 10, 11, 12, 13, 14, 17};
    std::vector<uint32_t> got;
    // Walking all 256 vectors in rising order makes got directly comparable with want, and an
    // extra vector fails as surely as a missing one.
    for (uint32_t v = 0; v < 256; ++v) {
        EXPECT_EQ(X86_VECTOR_HAS_ERROR_CODE(v), x86_vector_has_error_code(v)) << v;
        if (x86_vector_has_error_code(v))
            got.push_back(v);
    }
    EXPECT_EQ(got, want);
}

TEST(Vectors, NamedAreTheFourADiagnosticNames) {
    const struct {
        uint32_t vector;
        const char *name;
    } cases[] = {{0, "divide error"},
                 {6, "invalid opcode"},
                 {13, "general protection fault"},
                 {14, "page fault"}};
    uint32_t named = 0;
    for (uint32_t v = 0; v < 256; ++v)
        named += x86_vector_name(v) != nullptr;
    // With the count fixed at four and the four checked below, every other vector must return
    // null.
    EXPECT_EQ(named, 4u);
    for (const auto &c : cases)
        EXPECT_STREQ(x86_vector_name(c.vector), c.name) << c.vector;
}

// Every descriptor and gate the kernels build goes through these encoders; the quad view is
// what a live table holds, so each encoder must give back what it was handed.
TEST(Descriptor, QuadViewsRoundTrip) {
    for (uint64_t q : {0x0000000000000000ull, 0x00CF9B000000FFFFull, 0x12CF9A345678ABCDull,
                       0xFFFFFFFFFFFFFFFFull, 0x0000891008600067ull}) {
        EXPECT_EQ(x86_segment_quad(x86_segment_from_quad(q)), q) << std::hex << q;
        EXPECT_EQ(x86_gate_quad(x86_gate_from_quad(q)), q) << std::hex << q;
    }
    // Traced by field: limit 0xCDEF plus the low nibble of 0x4F gives 0xFCDEF; base 0x5678, 0x34
    // and 0xAB gives 0xAB345678.
    const x86_segment_descriptor d = x86_segment_from_quad(0xAB4F9A345678CDEFull);
    EXPECT_EQ(x86_segment_base(d), 0xAB345678u);
    EXPECT_EQ(x86_segment_limit(d), 0xFCDEFu);
    EXPECT_EQ(d.access, 0x9A);
    const x86_gate g = x86_gate_from_quad(x86_gate_quad(x86_gate_encode(0xFC101234u, 0x10, 0xEE)));
    EXPECT_EQ(x86_gate_offset(g), 0xFC101234u);
    EXPECT_EQ(g.selector, 0x10);
    EXPECT_EQ(g.type_attr, 0xEE);
}

TEST(Descriptor, AccessBytesByPrivilegeLevel) {
    const uint8_t code[4] = {0x9A, 0xBA, 0xDA, 0xFA}, data[4] = {0x92, 0xB2, 0xD2, 0xF2},
                  gate[4] = {0x8E, 0xAE, 0xCE, 0xEE};
    // The privilege level occupies bits 5-6 of an access byte, so each level adds 0x20: 0x9A
    // becomes 0xFA at level 3. In a selector it is the low two bits, below index 5 times 8.
    for (unsigned dpl = 0; dpl < 4; ++dpl) {
        EXPECT_EQ(x86_access_code(dpl), code[dpl]) << dpl;
        EXPECT_EQ(x86_access_data(dpl), data[dpl]) << dpl;
        EXPECT_EQ(x86_gate_interrupt(dpl), gate[dpl]) << dpl;
        EXPECT_EQ(x86_selector(5, dpl), 0x28 + dpl);
    }
}

TEST(Paging, ErrorCodesAndIndices) {
    // For 6 the arguments are 0, 2 and 4, and the result must again be 6.
    for (unsigned bits = 0; bits < 8; ++bits)
        EXPECT_EQ(pf_error_encode(bits & 1, bits & 2, bits & 4), bits);
    // The directory index is the top ten bits, the table index the next ten. 0xFC400FFF starts a
    // new directory entry, so its table index wraps to 0 and the page offset 0xFFF is ignored.
    EXPECT_EQ(paging_directory_index(0xFC000000u), 1008u);
    EXPECT_EQ(paging_table_index(0xFC3FF000u), 1023u);
    EXPECT_EQ(paging_table_index(0xFC400FFFu), 0u);
}

} // namespace
