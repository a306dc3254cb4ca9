// The guest's two contexts, and the faults and interrupts delivered to it.
//
// Both contexts run at ring 3 on the flat ring-3 pair. The kernel context runs with IOPL 3,
// so its CLI, STI, PUSHF, POPF and port accesses work on the real flags and ports (its
// interrupt flag is the virtual one: a timer tick reaches it only while it is set), and
// every page it maps is reachable whatever its user bit. The user context, entered by
// hv_iret, runs with IOPL 0 and reaches only pages whose directory and table entries
// both carry the user bit. Handlers run in the kernel context at their first
// instruction with interrupts disabled and nothing pushed: on hv_iret's trap stack when
// the event came from the user context, on the current stack otherwise.
#include "guest.h"

#include "console/console.h"
#include "end.h"
#include "guest_state.h"
#include "hv/hv_rules.h"
#include "shadow.h"
#include "x86/x86.h"

guest_state g;

namespace {

hvk_frame entry_frame;

} // namespace

bool bug(uint32_t b) {
    return (g.config.bugs & b) != 0;
}

const char *context_name() {
    return hv_context_name(g.user);
}

// Reads guest virtual memory as the current context's translation has it now, changing
// nothing; returns the bytes read.
size_t peek_bytes(uint32_t vaddr, uint8_t *out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t host;
        if (!shadow_peek(vaddr + i, &host))
            return i;
        out[i] = *hvk_phys<volatile uint8_t>(host);
    }
    return n;
}

void stop_event(hv_stop how, const hv_event &e, uint32_t at) {
    uint8_t bytes[15];
    const size_t got = peek_bytes(at, bytes, sizeof bytes);
    char detail[hv_detail_size];
    hv_text t(detail, sizeof detail);
    hv_write_stop(t, how, e, g.user, at, bytes, got);
    hvk_end_fault(hv_reason_unhandled_fault, detail);
}

void enter_context(hvk_frame *f, bool user, uint32_t eip, uint32_t esp, uint32_t eflags) {
    shadow_set_user_context(user);
    g.user = user;
    f->eip = eip;
    f->esp = esp;
    f->eflags = eflags;
}

bool deliver(hvk_frame *f, const hv_event &e, bool fault) {
    if (!g.has_handler[e.vector])
        return false;
    // Nothing is pushed and nothing has run: entering the handler again would fault again
    // in the same state, forever.
    if (fault && f->eip == g.handler[e.vector])
        stop_event(hv_stop::entering_handler, e, f->eip);
    ++hvk_deliveries;
    if (e.vector == HV_VECTOR_PAGE_FAULT && e.has_error_code && !e.software) {
        g.cr2 = e.cr2; // a page fault, not INT 14
        if (e.cr2 > g.config.maxvaddr && !g.fault_above_maxvaddr_seen) {
            g.fault_above_maxvaddr_seen = true;
            g.fault_above_maxvaddr = e.cr2;
        }
    }
    if (g.user)
        enter_context(f, false, g.handler[e.vector], g.trap_stack, 0x2 | HVK_EFLAGS_IOPL3);
    else
        enter_context(f, false, g.handler[e.vector], f->esp, f->eflags & ~HVK_EFLAGS_IF);
    return true;
}

void deliver_tick(hvk_frame *f) {
    hv_event e;
    e.vector = 0x20;
    deliver(f, e, false);
}

namespace {

hv_event page_fault_event(uint32_t error_code, uint32_t cr2) {
    hv_event e;
    e.vector = HV_VECTOR_PAGE_FAULT;
    e.has_error_code = true;
    e.error_code = error_code;
    e.cr2 = cr2;
    return e;
}

void deliver_or_stop(hvk_frame *f, const hv_event &e, bool fault, uint32_t at) {
    if (!deliver(f, e, fault))
        stop_event(hv_stop::no_handler, e, at);
}

void page_fault(hvk_frame *f) {
    const uint32_t cr2 = x86_get_cr2();
    const bool write = (f->error_code & 2) != 0;
    const uint32_t guest_error = (write ? 2u : 0u) | (g.user ? 4u : 0u);
    if (bug(HVK_BUG_EARLY_FAULT) && !g.early_fault_done && shadow_was_invalidated(cr2)) {
        g.early_fault_done = true;
        deliver_or_stop(f, page_fault_event(guest_error, cr2), true, f->eip);
        return;
    }
    // A fault through an entry that already allowed the access, again and again, is this
    // kernel's invariant broken, not the guest's.
    const bool allowed_already = shadow_allows(cr2, write);
    hvk_access a = shadow_access(cr2, write, true);
    switch (a.kind) {
    case hvk_access::ok:
        if (!allowed_already) {
            g.repeated_faults = 0;
        } else if (++g.repeated_faults > 8) {
            char detail[hv_detail_size];
            hv_text t(detail, sizeof detail);
            hv_write_entry_does_not_take(t, cr2, f->eip);
            hvk_end_fault(hv_reason_internal_error, detail);
        }
        return;
    case hvk_access::fault:
        deliver_or_stop(f, page_fault_event(a.error_code, cr2), true, f->eip);
        return;
    case hvk_access::bad_table: {
        uint8_t bytes[15];
        const size_t got = peek_bytes(f->eip, bytes, sizeof bytes);
        char detail[hv_detail_size];
        hv_text t(detail, sizeof detail);
        hv_write_bad_table(t, cr2, g.user, f->eip, bytes, got, a.why);
        hvk_end_fault(hv_reason_unhandled_fault, detail);
    }
    }
}

// MOV r32, CR2 (0F 20 /r, register operand) in the kernel context: the address of the last
// page fault delivered. The only privileged instruction emulated.
bool emulate(hvk_frame *f) {
    uint8_t insn[3];
    if (g.user || peek_bytes(f->eip, insn, 3) != 3)
        return false;
    if (insn[0] != 0x0F || insn[1] != 0x20 || (insn[2] & 0xF8) != 0xD0)
        return false;
    uint32_t *regs[8] = {&f->eax, &f->ecx, &f->edx, &f->ebx, &f->esp, &f->ebp, &f->esi, &f->edi};
    *regs[insn[2] & 7] = bug(HVK_BUG_WRONG_CR2) ? 0 : g.cr2;
    f->eip += 3;
    return true;
}

void general_protection(hvk_frame *f) {
    uint8_t bytes[15];
    const size_t got = peek_bytes(f->eip, bytes, sizeof bytes);
    // INT3, INTO or INT n through a gate closed to ring 3: the error code names the gate,
    // and EIP is still at the instruction, which the diagnostic blames. The event is the
    // software interrupt itself; its handler, if any, gets it.
    const hv_insn insn = hv_insn_decode(bytes, got, nullptr);
    if ((f->error_code & 2) && insn.kind == hv_insn_kind::software_interrupt &&
        insn.vector == f->error_code >> 3) {
        hv_event e;
        e.vector = insn.vector;
        e.software = true;
        const uint32_t at = f->eip;
        f->eip += insn.length;
        deliver_or_stop(f, e, false, at);
        return;
    }
    if (emulate(f))
        return;
    hv_event e;
    e.vector = HV_VECTOR_GENERAL_PROTECTION;
    e.has_error_code = true;
    e.error_code = f->error_code;
    if (hv_is_privileged(bytes, got))
        stop_event(hv_stop::privileged, e, f->eip);
    deliver_or_stop(f, e, true, f->eip);
}

void interrupt(hvk_frame *f) {
    pic_ack(f->vector - 0x20);
    if (f->vector != 0x20)
        return;
    ++hvk_ticks;
    if (f->eflags & HVK_EFLAGS_IF)
        deliver_tick(f);
}

} // namespace

extern "C" void hvk_trap(hvk_frame *f) {
    if ((f->cs & 3) != 3) {
        // Only guest contexts run at ring 3; a trap from ring 0 is this kernel's own fault.
        char detail[96];
        snprintf(detail, sizeof detail,
                 "hvkernel: vector %u (error code 0x%x) at 0x%08x, CR2 0x%08x", f->vector,
                 f->error_code, f->eip, x86_get_cr2());
        hvk_end_fault(hv_reason_internal_error, detail);
    }
    const uint32_t v = f->vector;
    if (v == HVK_HYPERCALL_VECTOR)
        hvk_hypercall(f);
    else if (v == 14)
        page_fault(f);
    else if (v == 13)
        general_protection(f);
    else if (v >= 0x20 && v < 0x30)
        interrupt(f);
    else {
        hv_event e;
        e.vector = v;
        e.has_error_code = HV_VECTOR_HAS_ERROR_CODE(v);
        e.error_code = f->error_code;
        deliver_or_stop(f, e, true, f->eip);
    }
}

void hvk_guest_enter(const hvk_config &config, uint32_t entry) {
    g.config = config;
    hvk_frame *f = &entry_frame;
    f->gs = f->fs = f->es = f->ds = HVK_GUEST_DATA_SEL;
    f->eax = HVK_GUEST_MAGIC;
    f->ebx = config.frames_given ? config.frames : config.guestmem / 4096;
    f->ecx = config.maxvaddr;
    f->edx = f->esi = f->edi = f->ebp = 0;
    f->eip = entry;
    f->cs = HVK_GUEST_CODE_SEL;
    f->eflags = 0x2 | HVK_EFLAGS_IOPL3; // interrupts disabled
    f->esp = 0;
    f->ss = HVK_GUEST_DATA_SEL;
    hvk_resume(f);
}
