// hv_invalidate_page(vaddr): the translation of the page at `vaddr` is taken from the
// guest's tables again at its next use.
#include "context.h"
#include "hypercall.h"
#include "shadow.h"
#include "timer.h"

void hvk_op_invalidate_page(hvk_call &c) {
    if (!bug(hv_bug::stale_tlb))
        shadow_invalidate(c.a[0]);
    c.f->eax = 0;
    if (bug(hv_bug::spurious_tick) && !g.first_invalidation_seen)
        hvk_deliver_tick(c.f);
    g.first_invalidation_seen = true;
}
