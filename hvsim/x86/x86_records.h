// The processor's records that the machine reads and writes in guest memory: segment
// descriptors, IDT gates and the 32-bit task-state segment. Their layout and bits are the
// support tree's (kernel/x86/descriptor.h, registers.h, vectors.h); this header gives the
// machine its decoded views of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/x86/descriptor.h"
#include "kernel/x86/registers.h"
#include "kernel/x86/vectors.h"

namespace hvsim::x86 {

// Vectors that push an error code when raised as exceptions.
constexpr bool has_error_code(uint32_t vector) {
    return x86_vector_has_error_code(vector);
}

constexpr uint32_t eflags_tf = X86_EFLAGS_TF, eflags_if = X86_EFLAGS_IF, eflags_nt = X86_EFLAGS_NT,
                   eflags_rf = X86_EFLAGS_RF, eflags_vm = X86_EFLAGS_VM;
constexpr uint32_t cr0_pe = X86_CR0_PE, cr0_ts = X86_CR0_TS, cr0_pg = X86_CR0_PG;

// A segment or system descriptor of the GDT/LDT, decoded.
struct Descriptor {
    uint32_t base = 0;
    uint32_t limit = 0; // in bytes, after granularity
    uint8_t access = 0; // P DPL S type
    uint8_t flags = 0;  // G D/B L AVL
    bool present() const { return (access & X86_ACCESS_PRESENT) != 0; }
    unsigned dpl() const { return (access >> X86_ACCESS_DPL_SHIFT) & 3; }
    bool system() const { return (access & X86_ACCESS_SEGMENT) == 0; }
    unsigned type() const { return access & 0xF; }
    bool code() const { return !system() && (type() & X86_TYPE_CODE) != 0; }
};

constexpr Descriptor decode_descriptor(uint64_t raw) {
    const x86_segment_descriptor s = x86_segment_from_quad(raw);
    Descriptor d;
    d.base = x86_segment_base(s);
    d.access = s.access;
    d.flags = uint8_t(s.flags_limit_hi >> 4);
    const uint32_t limit = x86_segment_limit(s);
    d.limit = (d.flags & X86_FLAGS_GRANULARITY) ? (limit << 12) | 0xFFF : limit;
    return d;
}

constexpr uint64_t encode_descriptor(uint32_t base, uint32_t limit20, uint8_t access,
                                     uint8_t flags) {
    return x86_segment_quad(x86_segment_encode(base, limit20, access, flags));
}

static_assert(encode_descriptor(0, 0xFFFFF, 0x9B, 0xC) == 0x00CF9B000000FFFFull);
static_assert(decode_descriptor(0x00CF9B000000FFFFull).limit == 0xFFFFFFFF);
static_assert(decode_descriptor(encode_descriptor(0x12345678, 0x67, 0x89, 0)).base == 0x12345678);

enum class GateType : uint8_t {
    task = X86_TYPE_TASK_GATE,
    interrupt16 = X86_TYPE_INTERRUPT_GATE16,
    trap16 = X86_TYPE_TRAP_GATE16,
    interrupt = X86_TYPE_INTERRUPT_GATE32,
    trap = X86_TYPE_TRAP_GATE32
};

// An IDT gate, decoded.
struct Gate {
    uint32_t offset = 0;
    uint16_t selector = 0;
    uint8_t access = 0;
    bool present() const { return (access & X86_ACCESS_PRESENT) != 0; }
    unsigned dpl() const { return (access >> X86_ACCESS_DPL_SHIFT) & 3; }
    unsigned type() const { return access & 0x1F; } // with the S bit, which must be 0
};

constexpr Gate decode_gate(uint64_t raw) {
    const x86_gate g = x86_gate_from_quad(raw);
    return Gate{x86_gate_offset(g), g.selector, g.type_attr};
}

constexpr uint64_t encode_gate(uint32_t offset, uint16_t selector, uint8_t access) {
    return x86_gate_quad(x86_gate_encode(offset, selector, access));
}

static_assert(decode_gate(encode_gate(0x00101234, 0x10, 0x8E)).offset == 0x00101234);

// The 32-bit task-state segment.
using Tss32 = x86_tss;
static_assert(sizeof(Tss32().link) == 2, "a task switch writes the selector alone");

constexpr uint8_t tss_available = X86_TYPE_TSS32_AVAILABLE, tss_busy = X86_TYPE_TSS32_BUSY;

} // namespace hvsim::x86
