// Trap entry (trap.h): the guest's traps, each to its handler by its vector.
#include "trap.h"

#include "console/console.h"
#include "deliver.h"
#include "timer.h"
#include "verdict.h"
#include "x86/x86.h"

namespace {

using trap_handler = void (*)(hvk_frame *);

struct trap_table {
    trap_handler by_vector[256];
};

// The vectors traps.S has entries for: the exceptions, the interrupt lines and the
// hypercall. Every other vector's gate is absent, and raising it is a general protection
// fault, which names the vector.
constexpr trap_table make_table() {
    trap_table t{};
    for (trap_handler &h : t.by_vector)
        h = hvk_exception;
    t.by_vector[X86_VECTOR_PAGE_FAULT] = hvk_page_fault;
    t.by_vector[X86_VECTOR_GENERAL_PROTECTION] = hvk_general_protection;
    for (uint32_t v = X86_IRQ_BASE; v < X86_IRQ_BASE + X86_IRQ_LINES; ++v)
        t.by_vector[v] = hvk_timer_interrupt;
    t.by_vector[HV_TRAP_VECTOR] = hvk_hypercall;
    return t;
}

constexpr trap_table table = make_table();

} // namespace

void hvk_exception(hvk_frame *f) {
    hv_event e;
    e.vector = f->vector;
    e.has_error_code = X86_VECTOR_HAS_ERROR_CODE(f->vector);
    e.error_code = f->error_code;
    deliver_or_stop(f, e, true, f->eip);
}

extern "C" void hvk_trap(hvk_frame *f) {
    if ((f->cs & X86_SELECTOR_RPL_MASK) != 3) {
        // Only guest contexts run at ring 3; a trap from ring 0 is this kernel's own fault.
        char detail[96];
        snprintf(detail, sizeof detail,
                 "hvkernel: vector %u (error code 0x%x) at 0x%08x, CR2 0x%08x", f->vector,
                 f->error_code, f->eip, x86_get_cr2());
        hvk_end_fault(hv_reason_internal_error, detail);
    }
    table.by_vector[f->vector & 0xFF](f); // traps.S pushes vectors 0 to 255 only
}
