// The guest's context (context.h).
#include "context.h"

#include "shadow.h"
#include "verdict.h"

// Holds the one guest record that trap handling shares. hvk_guest_enter stores the configuration
// in it before resuming the guest, because bug() reads it from there. Afterwards enter_context
// moves the shadow's rights, g.user and the frame together, so peek_bytes translates for the
// context about to run.
guest_state g;

namespace {

hvk_frame entry_frame;

} // namespace

bool bug(hv_bug b) {
    return (g.config.bugs & hvk_bug_bit(b)) != 0;
}

size_t peek_bytes(uint32_t vaddr, uint8_t *out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t host;
        // Translated per byte, so a read running into an unreadable page stops short: 15 bytes
        // asked at 0x1FFE may return 2.
        if (!shadow_peek(vaddr + i, &host))
            return i;
        out[i] = *hvk_phys<volatile uint8_t>(host);
    }
    return n;
}

void enter_context(hvk_frame *f, bool user, uint32_t eip, uint32_t esp, uint32_t eflags) {
    shadow_set_user_context(user);
    g.user = user;
    f->eip = eip;
    f->esp = esp;
    f->eflags = eflags;
}

void hvk_guest_enter(const hvk_config &config, uint32_t entry) {
    g.config = config;
    hvk_figures.maxvaddr = config.maxvaddr;
    hvk_frame *f = &entry_frame;
    f->gs = f->fs = f->es = f->ds = HVK_GUEST_DATA_SEL;
    f->eax = HV_GUEST_MAGIC;
    f->ebx = config.frames_given ? config.frames : config.guestmem / X86_PAGE_SIZE;
    f->ecx = config.maxvaddr;
    f->edx = f->esi = f->edi = f->ebp = 0;
    f->eip = entry;
    f->cs = HVK_GUEST_CODE_SEL;
    f->eflags = X86_EFLAGS_FIXED | HVK_EFLAGS_IOPL3; // interrupts disabled
    f->esp = 0;
    f->ss = HVK_GUEST_DATA_SEL;
    hvk_resume(f);
}
