// The engine's TLB flush and the host's privilege changes (docs/unicorn.md).
#include <fmt/format.h>

#include <stdexcept>
#include <vector>

#include "hvsim/engine/machine.h"
#include "hvsim/x86/x86_records.h"

namespace hvsim {

// uc_ctl_flush_tlb empties the TLB and keeps translated code (tests/hvsim/engine_quirks_test).
void Machine::flush_tlb() {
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
