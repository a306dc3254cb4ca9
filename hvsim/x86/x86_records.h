// The processor's records that the machine reads and writes in guest memory: segment
// descriptors, IDT gates and the 32-bit task-state segment, as the x86 defines them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/hv/hv_rules.h"

namespace hvsim::x86 {

// Vectors that push an error code when raised as exceptions (the rule book's list).
constexpr bool has_error_code(uint32_t vector) {
    return HV_VECTOR_HAS_ERROR_CODE(vector);
}

constexpr uint32_t eflags_tf = 1u << 8, eflags_if = 1u << 9, eflags_nt = 1u << 14,
                   eflags_rf = 1u << 16, eflags_vm = 1u << 17;
constexpr uint32_t cr0_pe = 1u << 0, cr0_ts = 1u << 3, cr0_pg = 1u << 31;

// A segment or system descriptor of the GDT/LDT, decoded.
struct Descriptor {
    uint32_t base = 0;
    uint32_t limit = 0; // in bytes, after granularity
    uint8_t access = 0; // P DPL S type
    uint8_t flags = 0;  // G D/B L AVL
    bool present() const { return (access & 0x80) != 0; }
    unsigned dpl() const { return (access >> 5) & 3; }
    bool system() const { return (access & 0x10) == 0; }
    unsigned type() const { return access & 0xF; }
    bool code() const { return !system() && (type() & 0x8) != 0; }
};

constexpr Descriptor decode_descriptor(uint64_t raw) {
    Descriptor d;
    d.base = uint32_t((raw >> 16) & 0xFFFFFF) | uint32_t(((raw >> 56) & 0xFF) << 24);
    uint32_t limit = uint32_t(raw & 0xFFFF) | uint32_t(((raw >> 48) & 0xF) << 16);
    d.access = uint8_t(raw >> 40);
    d.flags = uint8_t((raw >> 52) & 0xF);
    d.limit = (d.flags & 0x8) ? (limit << 12) | 0xFFF : limit;
    return d;
}

constexpr uint64_t encode_descriptor(uint32_t base, uint32_t limit20, uint8_t access,
                                     uint8_t flags) {
    return uint64_t(limit20 & 0xFFFF) | uint64_t(base & 0xFFFFFF) << 16 | uint64_t(access) << 40 |
           uint64_t((limit20 >> 16) & 0xF) << 48 | uint64_t(flags & 0xF) << 52 |
           uint64_t(base >> 24) << 56;
}

static_assert(encode_descriptor(0, 0xFFFFF, 0x9B, 0xC) == 0x00CF9B000000FFFFull);
static_assert(decode_descriptor(0x00CF9B000000FFFFull).limit == 0xFFFFFFFF);

enum class GateType : uint8_t {
    task = 0x5,
    interrupt16 = 0x6,
    trap16 = 0x7,
    interrupt = 0xE,
    trap = 0xF
};

// An IDT gate, decoded.
struct Gate {
    uint32_t offset = 0;
    uint16_t selector = 0;
    uint8_t access = 0;
    bool present() const { return (access & 0x80) != 0; }
    unsigned dpl() const { return (access >> 5) & 3; }
    unsigned type() const { return access & 0x1F; } // with the S bit, which must be 0
};

constexpr Gate decode_gate(uint64_t raw) {
    return Gate{uint32_t(raw & 0xFFFF) | uint32_t((raw >> 48) << 16), uint16_t(raw >> 16),
                uint8_t(raw >> 40)};
}

constexpr uint64_t encode_gate(uint32_t offset, uint16_t selector, uint8_t access) {
    return uint64_t(offset & 0xFFFF) | uint64_t(selector) << 16 | uint64_t(access) << 40 |
           uint64_t(offset >> 16) << 48;
}

static_assert(decode_gate(encode_gate(0x00101234, 0x10, 0x8E)).offset == 0x00101234);

// The 32-bit task-state segment.
struct Tss32 {
    uint16_t link, link_hi;
    uint32_t esp0;
    uint16_t ss0, ss0_hi;
    uint32_t esp1;
    uint16_t ss1, ss1_hi;
    uint32_t esp2;
    uint16_t ss2, ss2_hi;
    uint32_t cr3, eip, eflags, eax, ecx, edx, ebx, esp, ebp, esi, edi;
    uint16_t es, es_hi, cs, cs_hi, ss, ss_hi, ds, ds_hi, fs, fs_hi, gs, gs_hi, ldt, ldt_hi;
    uint16_t trap, iomap_base;
};
static_assert(sizeof(Tss32) == 0x68);
static_assert(offsetof(Tss32, esp0) == 4 && offsetof(Tss32, ss0) == 8);
static_assert(offsetof(Tss32, cr3) == 28 && offsetof(Tss32, eip) == 32);
static_assert(offsetof(Tss32, eflags) == 36 && offsetof(Tss32, eax) == 40);
static_assert(offsetof(Tss32, esp) == 56 && offsetof(Tss32, edi) == 68);
static_assert(offsetof(Tss32, es) == 72 && offsetof(Tss32, cs) == 76);
static_assert(offsetof(Tss32, ss) == 80 && offsetof(Tss32, ds) == 84);
static_assert(offsetof(Tss32, gs) == 92 && offsetof(Tss32, ldt) == 96);
static_assert(offsetof(Tss32, iomap_base) == 102);

constexpr uint8_t tss_available = 0x9, tss_busy = 0xB;

} // namespace hvsim::x86
