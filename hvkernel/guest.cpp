// The guest's two contexts, its hypercalls, and faults and interrupts delivered to it.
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
#include "insn.h"
#include "shadow.h"
#include "x86/x86.h"

namespace {

// The flags a guest may choose for the user context: CF PF AF ZF SF DF OF, and IF.
constexpr uint32_t eflags_user_choice = 0x0CD5 | HVK_EFLAGS_IF;
constexpr uint8_t argument_words[13] = {0, 1, 5, 3, 0, 0, 2, 1, 2, 1, 2, 2, 5};
constexpr uint32_t no_error = 0xFFFFFFFFu;

struct guest_state {
    hvk_config config;
    bool user;
    uint32_t handler[256];
    bool has_handler[256];
    uint32_t trap_stack;
    uint32_t cr2; // what MOV r32, CR2 reads in the kernel context
    bool first_invalidation_seen, early_fault_done;
    uint32_t repeated_faults;
};
guest_state g;
hvk_frame entry_frame;

bool bug(uint32_t b) {
    return (g.config.bugs & b) != 0;
}

const char *context_name() {
    return g.user ? "user" : "kernel";
}

const char *hypercall_name(uint32_t op, char *buf, size_t size) {
    switch (op) {
    case 1: return "hv_exit";
    case 2: return "hv_iret";
    case 3: return "hv_set_idt_entry";
    case 6: return "hv_set_page_directory";
    case 7: return "hv_invalidate_page";
    default: snprintf(buf, size, "op%u", op); return buf;
    }
}

void vector_name(uint32_t vector, char *buf, size_t size) {
    switch (vector) {
    case 0: snprintf(buf, size, "divide error"); break;
    case 6: snprintf(buf, size, "invalid opcode"); break;
    case 13: snprintf(buf, size, "general protection fault"); break;
    case 14: snprintf(buf, size, "page fault"); break;
    default: snprintf(buf, size, "exception %u", vector); break;
    }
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
    if (err != no_error)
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

void enter_context(hvk_frame *f, bool user, uint32_t eip, uint32_t esp, uint32_t eflags) {
    shadow_set_user_context(user);
    g.user = user;
    f->eip = eip;
    f->esp = esp;
    f->eflags = eflags;
}

// false: no handler registered for the vector.
bool deliver(hvk_frame *f, uint32_t vector, uint32_t err, uint32_t cr2, bool fault = true) {
    if (!g.has_handler[vector])
        return false;
    // Nothing is pushed and nothing has run: entering the handler again would fault again
    // in the same state, forever.
    if (fault && f->eip == g.handler[vector]) {
        char what[48];
        vector_name(vector, what, sizeof what);
        int n = 0;
        while (what[n] != 0)
            ++n;
        snprintf(what + n, sizeof what - n, " entering its handler");
        stop_fault(f, vector, err, cr2, what);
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

void deliver_or_stop(hvk_frame *f, uint32_t vector, uint32_t err, uint32_t cr2) {
    if (deliver(f, vector, err, cr2))
        return;
    char what[48];
    vector_name(vector, what, sizeof what);
    int n = 0;
    while (what[n] != 0)
        ++n;
    snprintf(what + n, sizeof what - n, " with no handler");
    stop_fault(f, vector, err, cr2, what);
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
    *regs[insn[2] & 7] = g.cr2;
    f->eip += 3;
    return true;
}

void general_protection(hvk_frame *f) {
    // INT n through a gate closed to ring 3: the error code names the gate.
    if (f->error_code & 2) {
        const uint32_t vector = f->error_code >> 3;
        f->eip += 2;
        deliver_or_stop(f, vector, no_error, 0);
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

// One argument word read through the guest's translation with the calling context's
// rights; why: the reason when a table entry names memory outside the block.
bool read_guest_word(uint32_t vaddr, uint32_t *value, char *why, size_t why_size) {
    uint8_t bytes[4];
    for (uint32_t i = 0; i < 4; ++i) {
        hvk_access a = shadow_access(vaddr + i, false, false);
        if (a.kind != hvk_access::ok) {
            snprintf(why, why_size, "%s", a.kind == hvk_access::bad_table ? a.why : "");
            return false;
        }
        bytes[i] = *hvk_phys<volatile uint8_t>(a.host_frame | ((vaddr + i) & 0xFFF));
    }
    *value = bytes[0] | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
             uint32_t(bytes[3]) << 24;
    return true;
}

[[noreturn]] void refuse(const hvk_frame *f, const char *name, const char *what) {
    char detail[224];
    snprintf(detail, sizeof detail, "%s: %s (called at 0x%08x)", name, what, f->eip - 2);
    hvk_end_fault("unhandled_fault", detail);
}

void hypercall(hvk_frame *f) {
    ++hvk_hypercalls;
    const uint32_t op = f->eax;
    char buf[16], what[160];
    const char *name = hypercall_name(op, buf, sizeof buf);
    const uint32_t words = op < sizeof argument_words ? argument_words[op] : 0;
    uint32_t a[5] = {0, 0, 0, 0, 0};
    for (uint32_t i = 0; i < words; ++i) {
        char why[160];
        const uint32_t at = f->esp + 4 * i;
        if (!read_guest_word(at, &a[i], why, sizeof why)) {
            char detail[240];
            snprintf(detail, sizeof detail,
                     "%s: argument %u at 0x%08x is not readable by the %s context (stack "
                     "pointer 0x%08x%s%s) at 0x%08x",
                     name, i + 1, at, context_name(), f->esp, why[0] ? ": " : "", why,
                     f->eip - 2);
            hvk_end_fault("unhandled_fault", detail);
        }
    }
    // The user context may end the guest; changing the machine is the kernel's business.
    if (g.user && (op == 2 || op == 3 || op == 6 || op == 7))
        refuse(f, name, "not allowed from the user context");
    const uint32_t maxvaddr = g.config.maxvaddr;
    switch (op) {
    case 1:
        hvk_end_exit(int32_t(a[0]));
    case 2:
        if (a[0] > maxvaddr) {
            snprintf(what, sizeof what,
                     "entry 0x%08x lies outside the guest's address space (above 0x%08x)", a[0],
                     maxvaddr);
            refuse(f, name, what);
        }
        for (int i = 2; i <= 3; ++i)
            if (uint64_t(a[i]) > uint64_t(maxvaddr) + 1) {
                snprintf(what, sizeof what,
                         "%s stack top 0x%08x lies outside the guest's address space",
                         i == 2 ? "user" : "trap", a[i]);
                refuse(f, name, what);
            }
        if (bug(HVK_BUG_IRET_RETURNS)) {
            f->eax = 0;
            return;
        }
        g.trap_stack = a[3];
        enter_context(f, true, a[0], a[2], 0x2 | (a[1] & eflags_user_choice));
        return;
    case 3:
        if (a[0] > 255) {
            snprintf(what, sizeof what, "vector %u is above 255", a[0]);
            refuse(f, name, what);
        }
        if (a[1] > maxvaddr) {
            snprintf(what, sizeof what,
                     "handler 0x%08x for vector %u lies outside the guest's address space "
                     "(above 0x%08x)",
                     a[1], a[0], maxvaddr);
            refuse(f, name, what);
        }
        g.handler[a[0]] = a[1];
        g.has_handler[a[0]] = true;
        f->eax = 0;
        return;
    case 6:
        if (a[0] & 0xFFF) {
            snprintf(what, sizeof what, "directory 0x%08x is not 4 KiB-aligned", a[0]);
            refuse(f, name, what);
        }
        if (uint64_t(a[0]) + 4096 > g.config.guestmem) {
            snprintf(what, sizeof what, "directory 0x%08x lies outside guest memory (0x%x bytes)",
                     a[0], g.config.guestmem);
            refuse(f, name, what);
        }
        if (!bug(HVK_BUG_IGNORE_DIRECTORY))
            shadow_set_directory(a[0]);
        f->eax = 0;
        return;
    case 7:
        if (!bug(HVK_BUG_STALE_TLB))
            shadow_invalidate(a[0]);
        f->eax = 0;
        if (bug(HVK_BUG_SPURIOUS_TICK) && !g.first_invalidation_seen)
            deliver(f, 0x20, no_error, 0, false);
        g.first_invalidation_seen = true;
        return;
    default:
        f->eax = uint32_t(-1);
        return;
    }
}

void interrupt(hvk_frame *f) {
    pic_ack(f->vector - 0x20);
    if (f->vector != 0x20)
        return;
    ++hvk_ticks;
    if (f->eflags & HVK_EFLAGS_IF)
        deliver(f, 0x20, no_error, 0, false);
}

} // namespace

extern "C" void hvk_trap(hvk_frame *f) {
    if ((f->cs & 3) != 3) {
        // Only guest contexts run at ring 3; a trap from ring 0 is this kernel's own fault.
        char detail[96];
        snprintf(detail, sizeof detail, "hvkernel: vector %u (error code 0x%x) at 0x%08x, CR2 0x%08x",
                 f->vector, f->error_code, f->eip, x86_get_cr2());
        hvk_end_fault("internal_error", detail);
    }
    const uint32_t v = f->vector;
    if (v == HVK_HYPERCALL_VECTOR)
        hypercall(f);
    else if (v == 14)
        page_fault(f);
    else if (v == 13)
        general_protection(f);
    else if (v >= 0x20 && v < 0x30)
        interrupt(f);
    else
        deliver_or_stop(f, v, (v == 8 || (v >= 10 && v <= 14) || v == 17) ? f->error_code : no_error,
                        0);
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
