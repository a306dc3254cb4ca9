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
#include "insn.h"
#include "shadow.h"
#include "x86/x86.h"

guest_state g;

namespace {

hvk_frame entry_frame;

void vector_name(uint32_t vector, char *buf, size_t size) {
    switch (vector) {
    case 0:
        snprintf(buf, size, "divide error");
        break;
    case 6:
        snprintf(buf, size, "invalid opcode");
        break;
    case 13:
        snprintf(buf, size, "general protection fault");
        break;
    case 14:
        snprintf(buf, size, "page fault");
        break;
    default:
        snprintf(buf, size, "exception %u", vector);
        break;
    }
}

} // namespace

bool bug(uint32_t b) {
    return (g.config.bugs & b) != 0;
}

const char *context_name() {
    return g.user ? "user" : "kernel";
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

[[noreturn]] void stop_fault(const hvk_frame *f, uint32_t vector, uint32_t err, uint32_t cr2,
                             const char *what) {
    char detail[224], insn[32];
    int n = snprintf(detail, sizeof detail, "%s (vector %u", what, vector);
    if (err != hvk_no_error)
        n += snprintf(detail + n, sizeof detail - n, ", error code 0x%x", err);
    if (vector == 14)
        n += snprintf(detail + n, sizeof detail - n, ", CR2 0x%08x", cr2);
    n += snprintf(detail + n, sizeof detail - n, ") in the %s context at 0x%08x", context_name(),
                  f->eip);
    uint8_t bytes[15];
    size_t got = peek_bytes(f->eip, bytes, sizeof bytes);
    if (hvk_privileged_name(bytes, got, insn, sizeof insn))
        snprintf(detail + n, sizeof detail - n, ": %s", insn);
    hvk_end_fault("unhandled_fault", detail);
}

// stop_fault with the vector's name and `how` ("with no handler") as the text.
[[noreturn]] static void stop_fault_named(const hvk_frame *f, uint32_t vector, uint32_t err,
                                          uint32_t cr2, const char *how) {
    char name[32], what[64];
    vector_name(vector, name, sizeof name);
    snprintf(what, sizeof what, "%s %s", name, how);
    stop_fault(f, vector, err, cr2, what);
}

void enter_context(hvk_frame *f, bool user, uint32_t eip, uint32_t esp, uint32_t eflags) {
    shadow_set_user_context(user);
    g.user = user;
    f->eip = eip;
    f->esp = esp;
    f->eflags = eflags;
}

// false: no handler registered for the vector.
bool deliver(hvk_frame *f, uint32_t vector, uint32_t err, uint32_t cr2, bool fault) {
    if (!g.has_handler[vector])
        return false;
    // Nothing is pushed and nothing has run: entering the handler again would fault again
    // in the same state, forever.
    if (fault && f->eip == g.handler[vector]) {
        stop_fault_named(f, vector, err, cr2, "entering its handler");
    }
    ++hvk_deliveries;
    if (vector == 14)
        g.cr2 = cr2;
    if (g.user)
        enter_context(f, false, g.handler[vector], g.trap_stack, 0x2 | HVK_EFLAGS_IOPL3);
    else
        enter_context(f, false, g.handler[vector], f->esp, f->eflags & ~HVK_EFLAGS_IF);
    return true;
}

namespace {

void deliver_or_stop(hvk_frame *f, uint32_t vector, uint32_t err, uint32_t cr2) {
    if (deliver(f, vector, err, cr2))
        return;
    stop_fault_named(f, vector, err, cr2, "with no handler");
}

void page_fault(hvk_frame *f) {
    const uint32_t cr2 = x86_get_cr2();
    const bool write = (f->error_code & 2) != 0;
    const uint32_t guest_error = (write ? 2u : 0u) | (g.user ? 4u : 0u);
    if (bug(HVK_BUG_EARLY_FAULT) && !g.early_fault_done && shadow_was_invalidated(cr2)) {
        g.early_fault_done = true;
        if (!deliver(f, 14, guest_error, cr2))
            stop_fault(f, 14, guest_error, cr2, "page fault with no handler");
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
            char detail[96];
            snprintf(detail, sizeof detail, "the shadow entry for 0x%08x does not take at 0x%08x",
                     cr2, f->eip);
            hvk_end_fault("internal_error", detail);
        }
        return;
    case hvk_access::fault:
        if (!deliver(f, 14, a.error_code, cr2))
            stop_fault(f, 14, a.error_code, cr2, "page fault with no handler");
        return;
    case hvk_access::bad_table: {
        char detail[240], insn[32];
        uint8_t bytes[15];
        size_t got = peek_bytes(f->eip, bytes, sizeof bytes);
        bool named = hvk_privileged_name(bytes, got, insn, sizeof insn);
        snprintf(detail, sizeof detail, "page fault at 0x%08x in the %s context at 0x%08x%s%s; %s",
                 cr2, context_name(), f->eip, named ? ": " : "", named ? insn : "", a.why);
        hvk_end_fault("unhandled_fault", detail);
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
    // INT n through a gate closed to ring 3: the error code names the gate.
    if (f->error_code & 2) {
        const uint32_t vector = f->error_code >> 3;
        f->eip += 2;
        deliver_or_stop(f, vector, hvk_no_error, 0);
        return;
    }
    if (emulate(f))
        return;
    uint8_t bytes[15];
    char insn[32];
    size_t got = peek_bytes(f->eip, bytes, sizeof bytes);
    if (hvk_privileged_name(bytes, got, insn, sizeof insn))
        stop_fault(f, 13, f->error_code, 0, "privileged instruction");
    deliver_or_stop(f, 13, f->error_code, 0);
}

void interrupt(hvk_frame *f) {
    pic_ack(f->vector - 0x20);
    if (f->vector != 0x20)
        return;
    ++hvk_ticks;
    if (f->eflags & HVK_EFLAGS_IF)
        deliver(f, 0x20, hvk_no_error, 0, false);
}

} // namespace

extern "C" void hvk_trap(hvk_frame *f) {
    if ((f->cs & 3) != 3) {
        // Only guest contexts run at ring 3; a trap from ring 0 is this kernel's own fault.
        char detail[96];
        snprintf(detail, sizeof detail,
                 "hvkernel: vector %u (error code 0x%x) at 0x%08x, CR2 0x%08x", f->vector,
                 f->error_code, f->eip, x86_get_cr2());
        hvk_end_fault("internal_error", detail);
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
    else
        deliver_or_stop(
            f, v, (v == 8 || (v >= 10 && v <= 14) || v == 17) ? f->error_code : hvk_no_error, 0);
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
