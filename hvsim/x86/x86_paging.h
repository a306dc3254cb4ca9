// The 32-bit two-level page walk (4 KiB pages, and 4 MiB pages under CR4.PSE) as the
// processor does it, over guest-physical memory: for the machine's own reads of guest
// memory (texts, frames, descriptor tables) in a host boot whose image pages itself.
#pragma once

#include <cstdint>
#include <optional>

#include "kernel/x86/paging.h"
#include "kernel/x86/registers.h"

namespace hvsim {
class Machine;
}

namespace hvsim::x86 {

constexpr uint32_t pte_present = PTE_PRESENT, pte_writable = PTE_WRITABLE, pte_user = PTE_USER,
                   pde_large = PDE_LARGE;
constexpr uint32_t cr4_pse = X86_CR4_PSE;

// How an access is checked; the walk only reads, it sets no accessed or dirty bit.
struct Access {
    bool write = false;
    bool user = false;
    bool wp = false; // CR0.WP: supervisor writes honour read-only entries
};

struct Walk {
    std::optional<uint32_t> paddr; // nullopt: the access faults
    uint32_t error_code = 0;       // the page-fault error code when it faults
};

// The walk with the given control registers; `read_phys(paddr)` reads a table entry and
// returns nullopt outside memory (the access then faults as not present).
template <typename ReadPhys>
Walk page_walk(uint32_t cr0, uint32_t cr3, uint32_t cr4, uint32_t vaddr, Access a,
               ReadPhys read_phys) {
    Walk w;
    const uint32_t rw_us = pf_error_encode(false, a.write, a.user);
    if (!(cr0 & X86_CR0_PG)) {
        w.paddr = vaddr;
        return w;
    }
    auto pde = read_phys((cr3 & PTE_FRAME_MASK) + paging_directory_index(vaddr) * 4);
    if (!pde || !(*pde & pte_present)) {
        w.error_code = rw_us;
        return w;
    }
    uint32_t rights = *pde;
    uint32_t frame;
    if ((*pde & pde_large) && (cr4 & cr4_pse)) {
        frame = (*pde & PDE_LARGE_FRAME_MASK) | (vaddr & ~PDE_LARGE_FRAME_MASK);
    } else {
        auto pte = read_phys((*pde & PTE_FRAME_MASK) + paging_table_index(vaddr) * 4);
        if (!pte || !(*pte & pte_present)) {
            w.error_code = rw_us;
            return w;
        }
        rights &= *pte;
        frame = (*pte & PTE_FRAME_MASK) | (vaddr & PTE_FLAGS_MASK);
    }
    const bool denied = (a.user && !(rights & pte_user)) ||
                        (a.write && !(rights & pte_writable) && (a.user || a.wp));
    if (denied) {
        w.error_code = PF_ERROR_PRESENT | rw_us;
        return w;
    }
    w.paddr = frame;
    return w;
}

// The walk through the machine's current CR0/CR3/CR4 and its RAM.
Walk page_walk(Machine &m, uint32_t vaddr, Access a = {});

} // namespace hvsim::x86
