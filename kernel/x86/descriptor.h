// The processor's descriptor records, field by field: the interrupt gate, the segment
// descriptor and the 32-bit task-state segment. boot/tables.S spells the image's tables as
// raw bytes (their address fields are split by the linker); these records and encoders are
// the same layout in C++, for whoever has to read or build the tables, and they compile
// unchanged on the host so that the image's bytes can be checked against them.
#pragma once

// Type and attribute bytes. Assembly includes this header for them (boot/tables.S).
#define X86_GATE_INTERRUPT32 0x8E // present, privilege level 0, 32-bit interrupt gate
#define X86_ACCESS_TSS32 0x89     // present, privilege level 0, 32-bit available TSS
#define X86_ACCESS_CODE0 0x9B     // present, privilege level 0, code, readable, accessed
#define X86_ACCESS_DATA0 0x93     // present, privilege level 0, data, writable, accessed
#define X86_ACCESS_CODE3 0xFB     // as X86_ACCESS_CODE0 at privilege level 3
#define X86_ACCESS_DATA3 0xF2     // present, privilege level 3, data, writable
#define X86_FLAGS_4K_32BIT 0xC    // G (4 KiB granularity) and D (32-bit default size)

// The access byte bit by bit: P, the privilege level in bits 6..5, S (a code or data
// segment; clear for a system descriptor or gate), then the type.
#define X86_ACCESS_PRESENT 0x80
#define X86_ACCESS_DPL_SHIFT 5
#define X86_ACCESS_SEGMENT 0x10
#define X86_TYPE_CODE 0x8     // of a segment: executable
#define X86_TYPE_READABLE 0x2 // of a code segment; of a data segment: writable
#define X86_TYPE_ACCESSED 0x1
#define X86_TYPE_TSS32_AVAILABLE 0x9
#define X86_TYPE_TSS32_BUSY 0xB
// The system types of a gate.
#define X86_TYPE_TASK_GATE 0x5
#define X86_TYPE_INTERRUPT_GATE16 0x6
#define X86_TYPE_TRAP_GATE16 0x7
#define X86_TYPE_INTERRUPT_GATE32 0xE
#define X86_TYPE_TRAP_GATE32 0xF
#define X86_FLAGS_GRANULARITY 0x8 // the limit counts 4 KiB units
#define X86_SELECTOR_RPL_MASK 0x3

// The selectors of the image's own descriptor table (boot/tables.S lays it out).
#define X86_TSS_SELECTOR 0x08
#define X86_KERNEL_CS 0x10
#define X86_KERNEL_DS 0x18
#define X86_USER_CS 0x20 // requested privilege level 0 as stored; add 3 to load it at ring 3
#define X86_USER_DS 0x28

#ifndef __ASSEMBLER__
// Only the C headers, so that host programs outside the support tree can include it too.
#include <stddef.h>
#include <stdint.h>

struct x86_gate {
    uint16_t offset_lo; // handler address, bits 15..0
    uint16_t selector;  // code segment of the handler
    uint8_t zero;
    uint8_t type_attr;  // P, DPL, type
    uint16_t offset_hi; // handler address, bits 31..16
};

struct x86_segment_descriptor {
    uint16_t limit_lo;      // limit, bits 15..0
    uint16_t base_lo;       // base, bits 15..0
    uint8_t base_mid;       // base, bits 23..16
    uint8_t access;         // P, DPL, S, type
    uint8_t flags_limit_hi; // G, D, L, AVL over limit bits 19..16
    uint8_t base_hi;        // base, bits 31..24
};

struct x86_tss {
    uint16_t link, link_pad; // the previous task's selector, written on a task switch
    uint32_t esp0;
    uint16_t ss0, ss0_pad;
    uint32_t esp1;
    uint16_t ss1, ss1_pad;
    uint32_t esp2;
    uint16_t ss2, ss2_pad;
    uint32_t cr3, eip, eflags;
    uint32_t eax, ecx, edx, ebx, esp, ebp, esi, edi;
    uint16_t es, es_pad, cs, cs_pad, ss, ss_pad, ds, ds_pad, fs, fs_pad, gs, gs_pad;
    uint16_t ldt, ldt_pad;
    uint16_t trap;
    uint16_t iomap_base; // offset of the I/O permission bitmap; the size itself means none
};

static_assert(sizeof(x86_gate) == 8);
static_assert(offsetof(x86_gate, selector) == 2 && offsetof(x86_gate, type_attr) == 5);
static_assert(offsetof(x86_gate, offset_hi) == 6);
static_assert(sizeof(x86_segment_descriptor) == 8);
static_assert(offsetof(x86_segment_descriptor, base_mid) == 4);
static_assert(offsetof(x86_segment_descriptor, access) == 5);
static_assert(offsetof(x86_segment_descriptor, base_hi) == 7);
static_assert(sizeof(x86_tss) == 104);
static_assert(offsetof(x86_tss, esp0) == 4 && offsetof(x86_tss, ss0) == 8);
static_assert(offsetof(x86_tss, cr3) == 28 && offsetof(x86_tss, eip) == 32);
static_assert(offsetof(x86_tss, eflags) == 36 && offsetof(x86_tss, eax) == 40);
static_assert(offsetof(x86_tss, esp) == 56 && offsetof(x86_tss, edi) == 68);
static_assert(offsetof(x86_tss, es) == 72 && offsetof(x86_tss, cs) == 76);
static_assert(offsetof(x86_tss, ss) == 80 && offsetof(x86_tss, ds) == 84);
static_assert(offsetof(x86_tss, gs) == 92);
static_assert(offsetof(x86_tss, ldt) == 96 && offsetof(x86_tss, iomap_base) == 102);

// The access bytes of a present 32-bit code segment (readable) and data segment (writable),
// and of an interrupt gate, at privilege level `dpl`.
constexpr uint8_t x86_access_code(unsigned dpl) {
    return uint8_t(X86_ACCESS_PRESENT | dpl << X86_ACCESS_DPL_SHIFT | X86_ACCESS_SEGMENT |
                   X86_TYPE_CODE | X86_TYPE_READABLE);
}
constexpr uint8_t x86_access_data(unsigned dpl) {
    return uint8_t(X86_ACCESS_PRESENT | dpl << X86_ACCESS_DPL_SHIFT | X86_ACCESS_SEGMENT |
                   X86_TYPE_READABLE);
}
constexpr uint8_t x86_gate_interrupt(unsigned dpl) {
    return uint8_t(X86_GATE_INTERRUPT32 | dpl << X86_ACCESS_DPL_SHIFT);
}
static_assert(x86_access_code(0) == 0x9A && x86_access_data(3) == 0xF2);
static_assert(x86_gate_interrupt(3) == 0xEE && x86_gate_interrupt(0) == X86_GATE_INTERRUPT32);
static_assert(X86_ACCESS_CODE0 == (x86_access_code(0) | X86_TYPE_ACCESSED));
static_assert(X86_ACCESS_DATA0 == (x86_access_data(0) | X86_TYPE_ACCESSED));
static_assert(X86_ACCESS_CODE3 == (x86_access_code(3) | X86_TYPE_ACCESSED));
static_assert(X86_ACCESS_DATA3 == x86_access_data(3));
static_assert(X86_ACCESS_TSS32 == (X86_ACCESS_PRESENT | X86_TYPE_TSS32_AVAILABLE));
static_assert(X86_GATE_INTERRUPT32 == (X86_ACCESS_PRESENT | X86_TYPE_INTERRUPT_GATE32));

// A selector of the descriptor table: its index and requested privilege level.
constexpr uint16_t x86_selector(unsigned index, unsigned rpl) {
    return uint16_t(index << 3 | rpl);
}
static_assert(x86_selector(1, 0) == X86_TSS_SELECTOR && x86_selector(2, 0) == X86_KERNEL_CS &&
              x86_selector(3, 0) == X86_KERNEL_DS && x86_selector(4, 0) == X86_USER_CS &&
              x86_selector(5, 0) == X86_USER_DS);

constexpr x86_gate x86_gate_encode(uint32_t offset, uint16_t selector, uint8_t type_attr) {
    return {static_cast<uint16_t>(offset & 0xFFFF), selector, 0, type_attr,
            static_cast<uint16_t>(offset >> 16)};
}

constexpr x86_segment_descriptor x86_segment_encode(uint32_t base, uint32_t limit, uint8_t access,
                                                    uint8_t flags) {
    return {static_cast<uint16_t>(limit & 0xFFFF),
            static_cast<uint16_t>(base & 0xFFFF),
            static_cast<uint8_t>((base >> 16) & 0xFF),
            access,
            static_cast<uint8_t>(((flags & 0xF) << 4) | ((limit >> 16) & 0xF)),
            static_cast<uint8_t>(base >> 24)};
}

constexpr uint32_t x86_segment_base(const x86_segment_descriptor &d) {
    return d.base_lo | (uint32_t)d.base_mid << 16 | (uint32_t)d.base_hi << 24;
}
constexpr uint32_t x86_segment_limit(const x86_segment_descriptor &d) {
    return d.limit_lo | (uint32_t)(d.flags_limit_hi & 0xF) << 16;
}
constexpr uint32_t x86_gate_offset(const x86_gate &g) {
    return g.offset_lo | (uint32_t)g.offset_hi << 16;
}

// The descriptors of the image's table as the processor stores them (little-endian quad).
constexpr uint64_t x86_segment_quad(const x86_segment_descriptor &d) {
    return d.limit_lo | (uint64_t)d.base_lo << 16 | (uint64_t)d.base_mid << 32 |
           (uint64_t)d.access << 40 | (uint64_t)d.flags_limit_hi << 48 | (uint64_t)d.base_hi << 56;
}

constexpr x86_segment_descriptor x86_segment_from_quad(uint64_t q) {
    return {uint16_t(q),      uint16_t(q >> 16), uint8_t(q >> 32),
            uint8_t(q >> 40), uint8_t(q >> 48),  uint8_t(q >> 56)};
}
constexpr uint64_t x86_gate_quad(const x86_gate &g) {
    return g.offset_lo | (uint64_t)g.selector << 16 | (uint64_t)g.zero << 32 |
           (uint64_t)g.type_attr << 40 | (uint64_t)g.offset_hi << 48;
}
constexpr x86_gate x86_gate_from_quad(uint64_t q) {
    return {uint16_t(q), uint16_t(q >> 16), uint8_t(q >> 32), uint8_t(q >> 40), uint16_t(q >> 48)};
}

static_assert(x86_segment_quad(x86_segment_from_quad(0x12CF9A345678ABCDull)) ==
              0x12CF9A345678ABCDull);
static_assert(x86_gate_quad(x86_gate_from_quad(0x0010EE0000081234ull)) == 0x0010EE0000081234ull);
static_assert(x86_gate_quad(x86_gate_encode(0x00101234, 0x10, X86_GATE_INTERRUPT32)) ==
              0x00108E0000101234ull);

static_assert(x86_segment_quad(x86_segment_encode(0, 0xFFFFF, X86_ACCESS_CODE0,
                                                  X86_FLAGS_4K_32BIT)) ==
              0x00CF9B000000FFFFull); // FF FF 00 00 00 9B CF 00: flat kernel code
static_assert(x86_segment_quad(x86_segment_encode(0x00100860, 0x67, X86_ACCESS_TSS32, 0)) ==
              0x0000891008600067ull);
static_assert(x86_segment_quad(x86_segment_encode(0, 0xFFFFF, X86_ACCESS_DATA3,
                                                  X86_FLAGS_4K_32BIT)) ==
              0x00CFF2000000FFFFull); // FF FF 00 00 00 F2 CF 00: flat user data
static_assert(x86_segment_base(x86_segment_encode(0x12345678, 0xABCDE, 0, 0)) == 0x12345678);
static_assert(x86_segment_limit(x86_segment_encode(0x12345678, 0xABCDE, 0, 0)) == 0xABCDE);
static_assert(x86_gate_offset(x86_gate_encode(0x001008D0, 0x10, X86_GATE_INTERRUPT32)) ==
              0x001008D0);

// A segment descriptor as the two 32-bit words a live table holds, for code that reads
// only the base: base 15-0 in bits 31-16 of the low word, 23-16 in bits 7-0 and 31-24 in
// bits 31-24 of the high word.
struct x86_descriptor_words {
    uint32_t low;
    uint32_t high;
};
static_assert(sizeof(x86_descriptor_words) == 8, "a descriptor is two words");

constexpr uint32_t x86_descriptor_base(x86_descriptor_words d) {
    return (d.low >> 16) | ((d.high & 0xFFu) << 16) | (d.high & 0xFF000000u);
}

// The base bits only; limit, type and flags stay zero.
constexpr x86_descriptor_words x86_descriptor_with_base(uint32_t base) {
    return {(base & 0xFFFFu) << 16, ((base >> 16) & 0xFFu) | (base & 0xFF000000u)};
}

static_assert(x86_descriptor_base(x86_descriptor_with_base(0x12345678u)) == 0x12345678u);
// Both views agree on where the base lies.
constexpr uint64_t x86_example_tss_quad =
    x86_segment_quad(x86_segment_encode(0x00100860, 0x67, X86_ACCESS_TSS32, 0));
static_assert(x86_descriptor_base({uint32_t(x86_example_tss_quad),
                                   uint32_t(x86_example_tss_quad >> 32)}) == 0x00100860);
#endif // __ASSEMBLER__
