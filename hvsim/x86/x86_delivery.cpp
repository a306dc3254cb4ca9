/*
 * Carries out an exception, interrupt or INT n on the machine's registers and memory. deliver
 * passes real-address mode on, otherwise reads and checks the IDT gate and hands it to
 * through_gate or through_task_gate, which leave their outcome in the shared Attempt. A fault met
 * on the way is reported in the result, not delivered in turn; that is left to the caller. EIP and
 * the other registers must already hold what the handler should find saved, because the frame or
 * the outgoing TSS is filled from them.
 */
#include "hvsim/x86/x86_delivery.h"

#include <fmt/format.h>

#include <vector>

#include "hvsim/x86/cpl_context.h"
#include "hvsim/x86/x86_paging.h"
#include "hvsim/x86/x86_records.h"

namespace hvsim::x86 {
namespace {

constexpr uint32_t vec_ts = X86_VECTOR_INVALID_TSS, vec_np = X86_VECTOR_SEGMENT_NOT_PRESENT,
                   vec_ss = X86_VECTOR_STACK_FAULT, vec_gp = X86_VECTOR_GENERAL_PROTECTION,
                   vec_pf = X86_VECTOR_PAGE_FAULT;

SegmentCache table_register(Machine &m, int id) {
    uc_x86_mmr r{};
    m.engine_ok(uc_reg_read(m.uc(), id, &r), "uc_reg_read"); // a failure ends the run
    return SegmentCache{r.selector, static_cast<uint32_t>(r.base), r.limit, r.flags};
}

// One delivery attempt: the checks raise a fault with an error code that carries EXT, as
// the processor sets it for an exception or external interrupt. QEMU leaves EXT clear in
// the IDT error codes of such events (vector*8+2 for every source); that departure from the
// processor is not copied, and the PC test kernel compares only INT n's codes, where the
// two agree.
struct Attempt {
    Machine &m;
    uint32_t ext; // 1 for an exception or external interrupt, 0 for INT n
    // Ends in one of three states: delivered; `fault` set, when the processor itself would raise
    // one; or just `why` set, when the machine cannot carry the delivery out. Both helpers below
    // return false so that a check can report and leave in one statement.
    Delivery result;

    bool fail(uint32_t vector, std::optional<uint32_t> code, std::string why) {
        result.fault = Fault{vector, code};
        result.why = std::move(why);
        return false;
    }
    bool unmodelled(std::string why) {
        result.why = std::move(why);
        return false;
    }

    // The GDT entry of a selector, raw; nullopt (with the fault set) outside the GDT.
    std::optional<uint64_t> gdt_entry(uint16_t selector, uint32_t vector) {
        SegmentCache gdtr = table_register(m, UC_X86_REG_GDTR);
        // The low three bits are RPL and the table bit, so the rest is the byte offset of the
        // entry. Selector 0x2B gives 0x28, and the limit must reach 0x2F, the entry's last byte. A
        // GDT entry in unreadable memory is reported like one past the limit.
        uint32_t index = selector & ~7u;
        uint64_t raw;
        if (selector & 4) {
            unmodelled(fmt::format("selector 0x{:04x} names the LDT", selector));
            return std::nullopt;
        }
        if (index + 7 > gdtr.limit || !m.read_virt(gdtr.base + index, &raw, 8)) {
            fail(vector, (selector & ~3u) | ext,
                 fmt::format("selector 0x{:04x} lies outside the GDT (limit 0x{:x})", selector,
                             gdtr.limit));
            return std::nullopt;
        }
        return raw;
    }

    // Writes the frame at `linear` as the processor does, as a supervisor write; a page that
    // does not take it is a page fault (CR2 set).
    bool push_frame(uint32_t linear, const std::vector<uint32_t> &frame) {
        const bool wp = (m.reg(UC_X86_REG_CR0) & (1u << 16)) != 0;
        for (size_t i = 0; i < frame.size(); ++i) {
            uint32_t at = linear + uint32_t(4 * i);
            // Checking the first and last byte catches a dword that straddles two pages, such as
            // one at 0x00200FFE. The whole frame is checked before the first write, so a page
            // fault here leaves no partial frame on the stack.
            for (uint32_t byte : {at, at + 3}) {
                Walk w = page_walk(m, byte, Access{true, false, wp});
                if (!w.paddr) {
                    m.set_reg(UC_X86_REG_CR2, byte);
                    return fail(vec_pf, w.error_code,
                                fmt::format("the stack at 0x{:08x} cannot take the frame", byte));
                }
            }
        }
        for (size_t i = 0; i < frame.size(); ++i)
            m.write32(linear + uint32_t(4 * i), frame[i]);
        return true;
    }

    bool through_gate(const Gate &gate, std::optional<uint32_t> error_code);
    bool through_task_gate(const Gate &gate, std::optional<uint32_t> error_code);
};

bool write_sreg(Machine &m, int id, uint32_t selector) {
    // Zero-extended into a full 64-bit slot, so the engine reads defined bytes through the pointer
    // whatever width it takes.
    uint64_t v = selector;
    return uc_reg_write(m.uc(), id, &v) == UC_ERR_OK;
}

// Each fault is raised before the frame is written and before a register other than CR2 changes,
// so the interrupted state is still intact when the caller delivers that fault. New checks that
// can fault belong above push_frame.
bool Attempt::through_gate(const Gate &gate, std::optional<uint32_t> error_code) {
    if ((gate.selector & ~3u) == 0)
        return fail(vec_gp, ext, "the gate's code selector is null");
    auto raw = gdt_entry(gate.selector, vec_gp);
    if (!raw)
        return false;
    Descriptor code = decode_descriptor(*raw);
    const unsigned cpl = m.reg(UC_X86_REG_CS) & 3;
    if (!code.code() || code.dpl() > cpl)
        return fail(vec_gp, (gate.selector & ~3u) | ext,
                    fmt::format("gate selector 0x{:04x} is no code segment at or inside ring {}",
                                gate.selector, cpl));
    if (!code.present())
        return fail(vec_np, (gate.selector & ~3u) | ext,
                    fmt::format("gate selector 0x{:04x} is not present", gate.selector));
    // A conforming segment runs at the caller's privilege, so such a gate never switches stacks
    // even when its DPL is lower than CPL.
    const bool conforming = (code.type() & 0x4) != 0;
    const unsigned dpl = conforming ? cpl : code.dpl();

    const uint32_t eflags = m.reg(UC_X86_REG_EFLAGS);
    const uint16_t old_ss = uint16_t(m.reg(UC_X86_REG_SS));
    const uint32_t old_esp = m.reg(UC_X86_REG_ESP);
    std::vector<uint32_t> frame; // from its lowest address up
    if (error_code)
        frame.push_back(*error_code);
    frame.push_back(m.eip());
    frame.push_back(m.reg(UC_X86_REG_CS));
    frame.push_back(eflags);

    uint16_t new_ss = old_ss;
    uint32_t new_esp = old_esp, ss_base = 0;
    uint64_t ss_raw_inner = 0;
    if (dpl < cpl) {
        // The inner ring's stack from the TSS.
        SegmentCache tr = table_register(m, UC_X86_REG_TR);
        // ESPn lies at 4 + 8n and SSn at 8 + 8n in a 32-bit TSS, and the limit must cover the
        // whole dword holding SSn: at least 11 for ring 0, 19 for ring 1.
        if ((tr.selector & ~3u) == 0 || tr.limit < 8 * dpl + 11)
            return fail(vec_ts, (tr.selector & ~3u) | ext, "no TSS holds the inner stack");
        uint32_t esp_n = 0;
        uint16_t ss_n = 0;
        if (!m.read_virt(tr.base + 4 + 8 * dpl, &esp_n, 4) ||
            !m.read_virt(tr.base + 8 + 8 * dpl, &ss_n, 2))
            return unmodelled(fmt::format("the TSS at 0x{:08x} is unreadable", tr.base));
        if ((ss_n & ~3u) == 0)
            return fail(vec_ts, ext, "the TSS names a null inner stack segment");
        auto ss_raw = gdt_entry(ss_n, vec_ts);
        if (!ss_raw)
            return false;
        Descriptor ss = decode_descriptor(*ss_raw);
        // The inner stack must match the new ring exactly, in both RPL and DPL, and be a writable
        // data segment. This comes before the present check, so a segment that fails both raises
        // the invalid-TSS fault and not the stack fault.
        if ((ss_n & 3) != dpl || ss.dpl() != dpl || ss.system() || ss.code() || !(ss.type() & 0x2))
            return fail(vec_ts, (ss_n & ~3u) | ext,
                        fmt::format("the TSS's stack selector 0x{:04x} is no writable ring-{} "
                                    "data segment",
                                    ss_n, dpl));
        if (!ss.present())
            return fail(vec_ss, (ss_n & ~3u) | ext,
                        fmt::format("the TSS's stack selector 0x{:04x} is not present", ss_n));
        // Just a change of ring saves the old stack pointer, above EFLAGS. The frame is then five
        // dwords, or six with an error code.
        frame.push_back(old_esp);
        frame.push_back(old_ss);
        new_ss = ss_n, new_esp = esp_n, ss_base = ss.base, ss_raw_inner = *ss_raw;
    } else if (uint16_t ss = old_ss; ss & ~3u) {
        auto ss_raw = gdt_entry(ss, vec_gp);
        if (!ss_raw)
            return false;
        ss_base = decode_descriptor(*ss_raw).base;
    }
    // From ring 3 to ring 0 with an inner ESP of 0x9000 and no error code, five dwords bring it to
    // 0x8FEC.
    new_esp -= uint32_t(4 * frame.size());
    if (!push_frame(ss_base + new_esp, frame))
        return false;
    if (dpl < cpl) {
        // Through the engine's saved context, for ring 0 too: Machine::set_privilege's
        // detour through real-address mode empties the engine's TLB, and a change of
        // privilege must keep the translations in force (a skipped INVLPG stays visible).
        std::string context_why;
        // The RPL of the new CS is the ring being entered, not the one in the gate: selector 0x0B
        // entering ring 0 is loaded as 0x08.
        const bool entered = set_cpl_by_context(m, dpl, uint16_t((gate.selector & ~3u) | dpl), *raw,
                                                new_ss, ss_raw_inner, context_why);
        if (!entered)
            return unmodelled(fmt::format("cannot load CS 0x{:04x} and SS 0x{:04x}{}",
                                          gate.selector, new_ss,
                                          context_why.empty() ? "" : ": " + context_why));
    } else if (!write_sreg(m, UC_X86_REG_CS, gate.selector)) {
        return unmodelled(fmt::format("cannot load CS 0x{:04x}", gate.selector));
    }
    // The frame already holds the old EFLAGS, so IRET brings these flags back. An interrupt gate
    // also clears IF to hold off maskable interrupts; a trap gate leaves IF as it was.
    uint32_t cleared = eflags_tf | eflags_nt | eflags_rf | eflags_vm;
    if ((gate.type() & 0xF) == unsigned(GateType::interrupt))
        cleared |= eflags_if;
    m.set_reg(UC_X86_REG_EFLAGS, eflags & ~cleared);
    m.set_reg(UC_X86_REG_ESP, new_esp);
    m.set_reg(UC_X86_REG_EIP, gate.offset);
    result.delivered = true;
    return true;
}

// A task switch as for an exception: the outgoing task stays busy and becomes the new
// task's back link; the new task runs with NT set and CR0.TS set.
bool Attempt::through_task_gate(const Gate &gate, std::optional<uint32_t> error_code) {
    uint16_t sel = gate.selector;
    auto raw = gdt_entry(sel, vec_gp);
    if (!raw)
        return false;
    Descriptor d = decode_descriptor(*raw);
    // The limit 0x67 is the last byte of the 104-byte 32-bit TSS. A busy TSS is refused because a
    // task cannot be re-entered while it is running or waiting in the chain of back links.
    if (!d.present() || !d.system() || d.type() != tss_available || d.limit < 0x67)
        return fail(vec_gp, (sel & ~3u) | ext,
                    fmt::format("task gate selector 0x{:04x} names no available 32-bit TSS", sel));
    SegmentCache tr = table_register(m, UC_X86_REG_TR);
    Tss32 next;
    if (!m.read_virt(d.base, &next, sizeof next))
        return unmodelled(fmt::format("the TSS at 0x{:08x} is unreadable", d.base));
    if ((next.cs & 3) != (m.reg(UC_X86_REG_SS) & 3))
        return unmodelled("a task switch to another privilege level is not modelled");
    if (tr.selector & ~3u) {
        Tss32 cur;
        // The old TSS is read whole before being written back, so the fields not assigned below,
        // such as its CR3 and back link, keep their values.
        if (!m.read_virt(tr.base, &cur, sizeof cur))
            return unmodelled(fmt::format("the current TSS at 0x{:08x} is unreadable", tr.base));
        Registers r = m.registers();
        cur.eip = r.eip, cur.eflags = r.eflags;
        cur.eax = r.eax, cur.ecx = r.ecx, cur.edx = r.edx, cur.ebx = r.ebx;
        cur.esp = r.esp, cur.ebp = r.ebp, cur.esi = r.esi, cur.edi = r.edi;
        cur.es = r.es, cur.cs = r.cs, cur.ss = r.ss, cur.ds = r.ds, cur.fs = r.fs, cur.gs = r.gs;
        m.write_virt(tr.base, &cur, sizeof cur);
    }
    next.link = tr.selector;
    m.write_virt(d.base, &next.link, sizeof next.link);
    // Replaces just the type, bits 40-43 of the descriptor, so an access byte of 0x89 becomes
    // 0x8B. Marking the task busy in the GDT is what makes a second switch to it fail the check
    // above.
    uint64_t busy = (*raw & ~(0xFull << 40)) | (uint64_t(tss_busy) << 40);
    SegmentCache gdtr = table_register(m, UC_X86_REG_GDTR);
    m.write_virt(gdtr.base + (sel & ~7u), &busy, 8);

    const int segs[] = {UC_X86_REG_SS, UC_X86_REG_CS, UC_X86_REG_DS,
                        UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS};
    const uint16_t vals[] = {next.ss, next.cs, next.ds, next.es, next.fs, next.gs};
    for (int i = 0; i < 6; ++i)
        if (!write_sreg(m, segs[i], vals[i]))
            return unmodelled(
                fmt::format("the new task's selector 0x{:04x} cannot be loaded", vals[i]));
    // CR3 is loaded just when paging is on, and the flush keeps the old task's translations from
    // serving the new one.
    if (m.reg(UC_X86_REG_CR0) & cr0_pg) {
        m.set_reg(UC_X86_REG_CR3, next.cr3);
        m.flush_tlb();
    }
    m.set_reg(UC_X86_REG_EAX, next.eax), m.set_reg(UC_X86_REG_ECX, next.ecx);
    m.set_reg(UC_X86_REG_EDX, next.edx), m.set_reg(UC_X86_REG_EBX, next.ebx);
    m.set_reg(UC_X86_REG_EBP, next.ebp), m.set_reg(UC_X86_REG_ESI, next.esi);
    m.set_reg(UC_X86_REG_EDI, next.edi);
    // NT makes the new task's IRET switch back through the link stored above, and TS makes its
    // next FPU instruction trap so that FPU state can be switched lazily.
    m.set_reg(UC_X86_REG_EFLAGS, next.eflags | eflags_nt);
    m.set_reg(UC_X86_REG_CR0, m.reg(UC_X86_REG_CR0) | cr0_ts);
    // The mask keeps the access byte and the granularity and size bits of the descriptor's high
    // half and drops its base and limit bits, which are passed separately.
    uc_x86_mmr new_tr{sel, d.base, d.limit, static_cast<uint32_t>((busy >> 32) & 0x00F0FF00)};
    if (!m.engine_ok(uc_reg_write(m.uc(), UC_X86_REG_TR, &new_tr), "uc_reg_write"))
        return false;
    uint32_t esp = next.esp;
    // The push comes after the CR3 load, so it lands in the new task's address space. With a saved
    // ESP of 0x8000 the code goes to 0x7FFC, and ESP is set to that.
    if (error_code) {
        esp -= 4;
        if (!m.write_virt(esp, &*error_code, 4))
            return unmodelled(
                fmt::format("the new task's stack at 0x{:08x} cannot take the error code", esp));
    }
    m.set_reg(UC_X86_REG_ESP, esp);
    m.set_reg(UC_X86_REG_EIP, next.eip);
    result.delivered = true;
    return true;
}

} // namespace

Delivery deliver(Machine &m, uint32_t vector, std::optional<uint32_t> error_code, EventKind kind) {
    if ((m.reg(UC_X86_REG_CR0) & cr0_pe) == 0)
        return deliver_real_mode(m, vector);
    Attempt a{m, kind == EventKind::software ? 0u : 1u, {}};
    // An IDT error code is the vector times 8, plus 2 to mark the IDT, plus EXT: 0x73 for a page
    // fault's gate, 0x402 for INT 0x80.
    const uint32_t idt_code = vector * 8 + 2 + a.ext;
    SegmentCache idtr = table_register(m, UC_X86_REG_IDTR);
    uint64_t raw;
    // Gates are 8 bytes, so the limit must cover the gate's last byte: vector 0x80 needs at least
    // 0x407.
    if (vector * 8 + 7 > idtr.limit) {
        a.fail(vec_gp, idt_code,
               fmt::format("vector {} lies outside the IDT (limit 0x{:x})", vector, idtr.limit));
        return a.result;
    }
    if (!m.read_virt(idtr.base + vector * 8, &raw, 8)) {
        a.unmodelled(fmt::format("the IDT entry of vector {} is unreadable", vector));
        return a.result;
    }
    Gate gate = decode_gate(raw);
    const unsigned type = gate.type();
    const bool known = type == unsigned(GateType::interrupt) || type == unsigned(GateType::trap) ||
                       type == unsigned(GateType::task);
    if (!known) {
        a.fail(vec_gp, idt_code,
               fmt::format("the gate of vector {} has type 0x{:x}", vector, type));
        return a.result;
    }
    const unsigned cpl = m.reg(UC_X86_REG_CS) & 3;
    // Just INT n is held to the gate's DPL, so ring 3 code cannot invoke a ring 0 handler
    // directly, while a real page fault in ring 3 still passes. INT 14 from ring 3 through a DPL 0
    // gate raises #GP with code 0x72, even if the gate is also not present, because this check
    // comes first.
    if (kind == EventKind::software && gate.dpl() < cpl) {
        a.fail(vec_gp, idt_code,
               fmt::format("the gate of vector {} is beyond the caller's privilege", vector));
        return a.result;
    }
    if (!gate.present()) {
        a.fail(vec_np, idt_code, fmt::format("the gate of vector {} is not present", vector));
        return a.result;
    }
    if (type == unsigned(GateType::task))
        a.through_task_gate(gate, error_code);
    else
        a.through_gate(gate, error_code);
    return a.result;
}

// Expects EIP just past the instruction. CD 80 at 0x1000 leaves EIP at 0x1002 and gives 0x1000;
// INT3 there leaves 0x1001 and also gives 0x1000. The one-byte forms cannot pass for CD n, since
// their own byte, CC or CE, differs from their vector, 3 or 4. Unreadable bytes count as a
// one-byte form.
uint32_t software_instruction_start(Machine &m, uint32_t vector) {
    const uint32_t eip = m.eip();
    uint8_t b[2] = {};
    if (m.read_virt(m.code_linear(eip - 2), b, 2) && b[0] == 0xCD && b[1] == vector)
        return eip - 2;
    return eip - 1; // INT3 (CC) or INTO (CE)
}

} // namespace hvsim::x86
