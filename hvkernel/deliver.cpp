// Events delivered to the guest (deliver.h).
#include "deliver.h"

#include "context.h"
#include "verdict.h"

void stop_event(hv_stop how, const hv_event &e, uint32_t at) {
    uint8_t bytes[15];
    const size_t got = peek_bytes(at, bytes, sizeof bytes);
    hvk_end_event(how, e, g.user, at, bytes, got);
}

bool deliver(hvk_frame *f, const hv_event &e, bool fault) {
    if (!g.has_handler[e.vector])
        return false;
    // Nothing is pushed and nothing has run: entering the handler again would fault again
    // in the same state, forever.
    if (fault && f->eip == g.handler[e.vector])
        stop_event(hv_stop::entering_handler, e, f->eip);
    ++hvk_figures.deliveries;
    if (e.vector == X86_VECTOR_PAGE_FAULT && e.has_error_code && !e.software) {
        g.cr2 = e.cr2; // a page fault, not INT 14
        if (e.cr2 > g.config.maxvaddr && !hvk_figures.fault_above_maxvaddr_seen) {
            hvk_figures.fault_above_maxvaddr_seen = true;
            hvk_figures.fault_above_maxvaddr = e.cr2;
        }
    }
    if (g.user)
        enter_context(f, false, g.handler[e.vector], g.trap_stack,
                      X86_EFLAGS_FIXED | HVK_EFLAGS_IOPL3);
    else
        enter_context(f, false, g.handler[e.vector], f->esp, f->eflags & ~X86_EFLAGS_IF);
    return true;
}

void deliver_or_stop(hvk_frame *f, const hv_event &e, bool fault, uint32_t at) {
    if (!deliver(f, e, fault))
        stop_event(hv_stop::no_handler, e, at);
}
