// Workarounds for Unicorn 2.0.1's TLB, translation cache and privilege changes.
#include <fmt/format.h>

#include <stdexcept>
#include <vector>

#include "hvsim/machine.h"
#include "hvsim/x86_records.h"

namespace hvsim {

// uc_ctl_flush_tlb drops translated code but keeps the TLB; mapping and unmapping a page
// flushes the TLB. The page is one no region covers, found once: first just above 4 GiB,
// where no 32-bit guest reaches and the hypervisor maps all below, then in the 4 GiB.
void Machine::flush_tlb() {
    if (scratch_page_ && uc_mem_map(uc_, *scratch_page_, 4096, UC_PROT_READ) == UC_ERR_OK) {
        uc_mem_unmap(uc_, *scratch_page_, 4096);
        return;
    }
    std::vector<uint64_t> candidates = {1ull << 32};
    for (uint64_t page = 0xFFFFF000ull; page >= 0x1000 && page < (1ull << 32); page -= 0x01000000)
        candidates.push_back(page);
    for (uint64_t page : candidates) {
        if (uc_mem_map(uc_, page, 4096, UC_PROT_READ) == UC_ERR_OK) {
            uc_mem_unmap(uc_, page, 4096);
            scratch_page_ = page;
            return;
        }
    }
    throw std::runtime_error("flush_tlb: no unmapped page left in the address space");
}

void Machine::flush_translations() {
    uc_ctl_flush_tlb(uc_);
}

// Unicorn refuses host loads of SS at another privilege level, and the privilege level
// follows SS. Loads made while protection is off (CPL 0) or in virtual-8086 mode (CPL 3)
// set the level themselves; loading the selectors again afterwards takes base, limit and
// size from the guest's descriptor table.
bool Machine::set_privilege(int cpl, uint16_t cs, uint16_t ss) {
    if (cpl != 0 && cpl != 3)
        return false;
    const uint32_t cr0 = reg(UC_X86_REG_CR0), eflags = reg(UC_X86_REG_EFLAGS);
    const uint32_t old_cs = reg(UC_X86_REG_CS), old_ss = reg(UC_X86_REG_SS);
    auto write = [&](int id, uint64_t v) { return uc_reg_write(uc_, id, &v) == UC_ERR_OK; };
    bool ok = true;
    if (cpl == 0) {
        ok = write(UC_X86_REG_CR0, cr0 & ~x86::cr0_pe) && write(UC_X86_REG_SS, ss) &&
             write(UC_X86_REG_CS, cs);
        ok = write(UC_X86_REG_CR0, cr0) && ok;
    } else {
        ok = write(UC_X86_REG_EFLAGS, eflags | x86::eflags_vm) && write(UC_X86_REG_SS, ss) &&
             write(UC_X86_REG_CS, cs);
        ok = write(UC_X86_REG_EFLAGS, eflags & ~x86::eflags_vm) && ok;
    }
    ok = ok && write(UC_X86_REG_SS, ss) && write(UC_X86_REG_CS, cs);
    if (!ok) {
        write(UC_X86_REG_CR0, cr0);
        write(UC_X86_REG_EFLAGS, eflags);
        write(UC_X86_REG_SS, old_ss);
        write(UC_X86_REG_CS, old_cs);
    }
    return ok;
}

} // namespace hvsim
