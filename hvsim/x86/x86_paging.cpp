/*
 * Binds the header's page-walk template to a machine. Control registers are read afresh on each
 * call, and table entries come from guest-physical memory, without translation.
 */
#include "hvsim/x86/x86_paging.h"

#include "hvsim/engine/machine.h"

namespace hvsim::x86 {

Walk page_walk(Machine &m, uint32_t vaddr, Access a) {
    return page_walk(m.reg(UC_X86_REG_CR0), m.reg(UC_X86_REG_CR3), m.reg(UC_X86_REG_CR4), vaddr, a,
                     [&](uint64_t paddr) -> std::optional<uint32_t> {
                         uint32_t v;
                         if (!m.read_phys(paddr, &v, 4))
                             return std::nullopt;
                         return v;
                     });
}

} // namespace hvsim::x86
