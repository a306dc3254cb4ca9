// The processor's registers as the machine reads them all at once.
#pragma once

#include <cstdint>

namespace hvsim {

// A descriptor-table register (GDTR/IDTR: selector and flags 0) or a segment register as
// the processor caches it.
struct SegmentCache {
    uint16_t selector = 0;
    uint32_t base = 0;
    uint32_t limit = 0;
    uint32_t flags = 0;
};

struct Registers {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0, esp = 0;
    uint32_t eip = 0, eflags = 0;
    uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
    uint32_t cr0 = 0, cr2 = 0, cr3 = 0, cr4 = 0;
    SegmentCache gdtr, idtr, tr, ldtr;
};

} // namespace hvsim
