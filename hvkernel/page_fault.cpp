// A page fault from a guest context (trap.h): the shadow memory unit fills the translation
// from the guest's tables, or the fault is the guest's and goes to its handler.
#include "context.h"
#include "deliver.h"
#include "shadow.h"
#include "trap.h"
#include "verdict.h"
#include "x86/paging.h"
#include "x86/x86.h"

namespace {

hv_event page_fault_event(uint32_t error_code, uint32_t cr2) {
    hv_event e;
    e.vector = X86_VECTOR_PAGE_FAULT;
    e.has_error_code = true;
    e.error_code = error_code;
    e.cr2 = cr2;
    return e;
}

[[noreturn]] void end_bad_table(const hvk_frame *f, uint32_t cr2, const char *why) {
    uint8_t bytes[15];
    const size_t got = peek_bytes(f->eip, bytes, sizeof bytes);
    char detail[hv_detail_size];
    hv_text t(detail, sizeof detail);
    hv_write_bad_table(t, cr2, g.user, f->eip, bytes, got, why);
    hvk_end_fault(hv_reason_unhandled_fault, detail);
}

} // namespace

void hvk_page_fault(hvk_frame *f) {
    const uint32_t cr2 = x86_get_cr2();
    const bool write = (f->error_code & PF_ERROR_WRITE) != 0;
    const uint32_t guest_error = pf_error_encode(false, write, g.user);
    if (bug(hv_bug::early_fault) && !g.early_fault_done && shadow_was_invalidated(cr2)) {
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
    case hvk_access::bad_table:
        end_bad_table(f, cr2, a.why);
    }
}
