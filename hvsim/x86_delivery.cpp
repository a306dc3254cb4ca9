/*
 * Delivers an event through the descriptor tables in guest memory. deliver() fetches and checks
 * the gate, then passes it to through_gate() for an interrupt or trap gate, or to
 * through_task_gate() for a task gate. Both resolve selectors with gdt_entry(), which reads the
 * GDT anew each time, so the guest's latest edits count. The current privilege level is taken from
 * the low two bits of SS throughout, and a failure comes back as false with its reason in `why`.
 */
#include "hvsim/x86_delivery.h"

#include <fmt/format.h>

#include "hvsim/x86_records.h"

namespace hvsim::x86 {
namespace {

SegmentCache table_register(Machine &m, int id) {
    uc_x86_mmr r{};
    uc_reg_read(m.uc(), id, &r);
    return SegmentCache{r.selector, static_cast<uint32_t>(r.base), r.limit, r.flags};
}

// The GDT entry of a selector, raw; LDT selectors are not used by the guests we boot.
std::optional<uint64_t> gdt_entry(Machine &m, uint16_t selector, std::string &why) {
    SegmentCache gdtr = table_register(m, UC_X86_REG_GDTR);
    // Bit 2 of a selector picks the table: 0x0C names the LDT, 0x08 the GDT.
    if (selector & 4) {
        why = fmt::format("selector 0x{:04x} names the LDT", selector);
        return std::nullopt;
    }
    uint32_t index = selector & ~7u;
    uint64_t raw;
    // The limit is the offset of the last valid byte, so the whole 8-byte entry must fit: with
    // limit 0x17, selector 0x10 passes and 0x18 fails. Index 0 is the null selector.
    if (index == 0 || index + 7 > gdtr.limit || !m.read_virt(gdtr.base + index, &raw, 8)) {
        why = fmt::format("selector 0x{:04x} lies outside the GDT (limit 0x{:x})", selector,
                          gdtr.limit);
        return std::nullopt;
    }
    return raw;
}

// Unicorn reads the value through a pointer; the 64-bit variable covers the register's width.
// False means the load was refused.
bool write_sreg(Machine &m, int id, uint32_t selector) {
    uint64_t v = selector;
    return uc_reg_write(m.uc(), id, &v) == UC_ERR_OK;
}

bool through_gate(Machine &m, const Gate &gate, std::optional<uint32_t> error_code,
                  std::string &why) {
    auto raw = gdt_entry(m, gate.selector, why);
    if (!raw)
        return false;
    Descriptor code = decode_descriptor(*raw);
    if (!code.present() || !code.code()) {
        why = fmt::format("gate selector 0x{:04x} is not a present code segment", gate.selector);
        return false;
    }
    unsigned cpl = m.reg(UC_X86_REG_SS) & 3;
    // Staying at the same level means no stack switch, so the frame carries no SS and ESP.
    if (code.dpl() != cpl) {
        why = fmt::format("entering privilege level {} from {} is not modelled", code.dpl(), cpl);
        return false;
    }
    uint32_t ss_base = 0;
    // Selectors 0 to 3 are null; the base then stays 0 instead of failing the GDT lookup.
    if (uint16_t ss = uint16_t(m.reg(UC_X86_REG_SS)); ss & ~3u) {
        auto ss_raw = gdt_entry(m, ss, why);
        if (!ss_raw)
            return false;
        ss_base = decode_descriptor(*ss_raw).base;
    }
    const uint32_t eflags = m.reg(UC_X86_REG_EFLAGS);
    // The frame from its lowest address up: [error code], EIP, CS, EFLAGS.
    uint32_t frame[4] = {};
    int n = 0;
    if (error_code)
        frame[n++] = *error_code;
    frame[n++] = m.eip();
    frame[n++] = m.reg(UC_X86_REG_CS);
    frame[n++] = eflags;
    // With an error code n is 4 and ESP 0x1000 becomes 0xFF0; without one n is 3 and it becomes
    // 0xFF4.
    uint32_t esp = m.reg(UC_X86_REG_ESP) - 4 * n;
    // The frame is written before any register changes, so a failed push leaves the interrupted
    // state in the registers.
    if (!m.write_virt(ss_base + esp, frame, 4 * n)) {
        why = fmt::format("the stack at 0x{:08x} cannot take the frame", ss_base + esp);
        return false;
    }
    if (!write_sreg(m, UC_X86_REG_CS, gate.selector)) {
        why = fmt::format("cannot load CS 0x{:04x}", gate.selector);
        return false;
    }
    uint32_t cleared = eflags_tf | eflags_nt | eflags_rf | eflags_vm;
    // The pushed EFLAGS keep the old IF for the handler's return. A trap gate leaves IF as it was.
    if ((gate.type() & 0xF) == unsigned(GateType::interrupt))
        cleared |= eflags_if;
    m.set_reg(UC_X86_REG_EFLAGS, eflags & ~cleared);
    m.set_reg(UC_X86_REG_ESP, esp);
    m.set_reg(UC_X86_REG_EIP, gate.offset);
    return true;
}

// A task switch as for an exception: the outgoing task stays busy and becomes the new
// task's back link; the new task runs with NT set and CR0.TS set.
bool through_task_gate(Machine &m, const Gate &gate, std::optional<uint32_t> error_code,
                       std::string &why) {
    uint16_t sel = gate.selector;
    auto raw = gdt_entry(m, sel, why);
    if (!raw)
        return false;
    Descriptor d = decode_descriptor(*raw);
    // Limit 0x67 is the last byte of a 104-byte TSS. A busy TSS is refused too, so a task cannot
    // be entered again while it is running or linked.
    if (!d.present() || !d.system() || d.type() != tss_available || d.limit < 0x67) {
        why = fmt::format("task gate selector 0x{:04x} names no available 32-bit TSS", sel);
        return false;
    }
    SegmentCache tr = table_register(m, UC_X86_REG_TR);
    Tss32 next;
    if (!m.read_virt(d.base, &next, sizeof next)) {
        why = fmt::format("the TSS at 0x{:08x} is unreadable", d.base);
        return false;
    }
    if ((next.cs & 3) != (m.reg(UC_X86_REG_SS) & 3)) {
        why = "a task switch to another privilege level is not modelled";
        return false;
    }
    // A null TR means there is no outgoing task whose state could be saved.
    if (tr.selector & ~3u) {
        Tss32 cur;
        if (!m.read_virt(tr.base, &cur, sizeof cur)) {
            why = fmt::format("the current TSS at 0x{:08x} is unreadable", tr.base);
            return false;
        }
        // The TSS was read first so that fields not overwritten here, such as CR3 and the back
        // link, are written back unchanged.
        Registers r = m.registers();
        cur.eip = r.eip, cur.eflags = r.eflags;
        cur.eax = r.eax, cur.ecx = r.ecx, cur.edx = r.edx, cur.ebx = r.ebx;
        cur.esp = r.esp, cur.ebp = r.ebp, cur.esi = r.esi, cur.edi = r.edi;
        cur.es = r.es, cur.cs = r.cs, cur.ss = r.ss, cur.ds = r.ds, cur.fs = r.fs, cur.gs = r.gs;
        m.write_virt(tr.base, &cur, sizeof cur);
    }
    // With NT set, the new task's IRET follows this link back to the interrupted task.
    next.link = tr.selector;
    m.write_virt(d.base, &next.link, sizeof next.link);
    // The descriptor type sits in bits 40 to 43 of the entry; only that nibble changes, so access
    // byte 0x89 becomes 0x8B.
    uint64_t busy = (*raw & ~(0xFull << 40)) | (uint64_t(tss_busy) << 40);
    SegmentCache gdtr = table_register(m, UC_X86_REG_GDTR);
    m.write_virt(gdtr.base + (sel & ~7u), &busy, 8);

    const int segs[] = {UC_X86_REG_SS, UC_X86_REG_CS, UC_X86_REG_DS,
                        UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS};
    const uint16_t vals[] = {next.ss, next.cs, next.ds, next.es, next.fs, next.gs};
    for (int i = 0; i < 6; ++i)
        if (!write_sreg(m, segs[i], vals[i])) {
            why = fmt::format("the new task's selector 0x{:04x} cannot be loaded", vals[i]);
            return false;
        }
    // With paging off CR3 is left alone. After a change, the flush drops translations cached from
    // the old page tables.
    if (m.reg(UC_X86_REG_CR0) & cr0_pg) {
        m.set_reg(UC_X86_REG_CR3, next.cr3);
        m.flush_tlb();
    }
    m.set_reg(UC_X86_REG_EAX, next.eax), m.set_reg(UC_X86_REG_ECX, next.ecx);
    m.set_reg(UC_X86_REG_EDX, next.edx), m.set_reg(UC_X86_REG_EBX, next.ebx);
    m.set_reg(UC_X86_REG_EBP, next.ebp), m.set_reg(UC_X86_REG_ESI, next.esi);
    m.set_reg(UC_X86_REG_EDI, next.edi);
    m.set_reg(UC_X86_REG_EFLAGS, next.eflags | eflags_nt);
    m.set_reg(UC_X86_REG_CR0, m.reg(UC_X86_REG_CR0) | cr0_ts);
    // The mask keeps the access byte (bits 8 to 15) and the flags nibble (bits 20 to 23) of the
    // descriptor's high half, dropping its base and limit bits.
    uc_x86_mmr new_tr{sel, d.base, d.limit, static_cast<uint32_t>((busy >> 32) & 0x00F0FF00)};
    uc_reg_write(m.uc(), UC_X86_REG_TR, &new_tr);
    uint32_t esp = next.esp;
    // The error code belongs on the new task's stack, so it is pushed only after CR3 has been
    // switched.
    if (error_code) {
        esp -= 4;
        if (!m.write_virt(esp, &*error_code, 4)) {
            why = fmt::format("the new task's stack at 0x{:08x} cannot take the error code", esp);
            return false;
        }
    }
    m.set_reg(UC_X86_REG_ESP, esp);
    m.set_reg(UC_X86_REG_EIP, next.eip);
    return true;
}

} // namespace

bool deliver(Machine &m, uint32_t vector, std::optional<uint32_t> error_code, bool software,
             std::string &why) {
    SegmentCache idtr = table_register(m, UC_X86_REG_IDTR);
    uint64_t raw;
    // Gates are 8 bytes each: vector 8 occupies 0x40 to 0x47, so it needs an IDT limit of at least
    // 0x47.
    if (vector * 8 + 7 > idtr.limit || !m.read_virt(idtr.base + vector * 8, &raw, 8)) {
        why = fmt::format("vector {} lies outside the IDT (limit 0x{:x})", vector, idtr.limit);
        return false;
    }
    Gate gate = decode_gate(raw);
    if (!gate.present()) {
        why = fmt::format("the gate of vector {} is not present", vector);
        return false;
    }
    // Only software events are held to the gate's DPL: from level 3, a gate with DPL 0 is refused,
    // while exceptions and external interrupts still pass.
    if (software && gate.dpl() < (m.reg(UC_X86_REG_SS) & 3)) {
        why = fmt::format("the gate of vector {} is beyond the caller's privilege", vector);
        return false;
    }
    switch (gate.type()) {
    case unsigned(GateType::interrupt):
    case unsigned(GateType::trap):
        return through_gate(m, gate, error_code, why);
    case unsigned(GateType::task):
        return through_task_gate(m, gate, error_code, why);
    // 16-bit gates end here, as does any value with the S bit set, because type() includes that
    // bit.
    default:
        why = fmt::format("the gate of vector {} has type 0x{:x}", vector, gate.type());
        return false;
    }
}

} // namespace hvsim::x86
