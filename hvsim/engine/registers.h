// The processor's registers as the machine reads them all at once.
#pragma once

#include <cstdint>

#include "kernel/x86/registers.h"

namespace hvsim {

// A descriptor-table register (GDTR/IDTR: selector and flags 0) or a segment register as
// the processor caches it.
struct SegmentCache {
    uint16_t selector = 0;
    uint32_t base = 0;
    uint32_t limit = 0;
    uint32_t flags = 0;
};

// The bits of EFLAGS and CR0 the machine and the rooms above it read and write.
namespace x86 {
constexpr uint32_t eflags_tf = X86_EFLAGS_TF, eflags_if = X86_EFLAGS_IF, eflags_nt = X86_EFLAGS_NT,
                   eflags_rf = X86_EFLAGS_RF, eflags_vm = X86_EFLAGS_VM;
constexpr uint32_t cr0_pe = X86_CR0_PE, cr0_ts = X86_CR0_TS, cr0_pg = X86_CR0_PG;
} // namespace x86

struct Registers {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0, esp = 0;
    uint32_t eip = 0, eflags = 0;
    uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
    uint32_t cr0 = 0, cr2 = 0, cr3 = 0, cr4 = 0;
    SegmentCache gdtr, idtr, tr, ldtr;
};

} // namespace hvsim
