// hv_set_idt_entry(vector, handler, 1): the guest's handler for `vector` from now on.
#include "context.h"
#include "hypercall.h"

void hvk_op_set_idt_entry(hvk_call &c) {
    const uint32_t *a = c.a;
    const uint32_t maxvaddr = g.config.maxvaddr;
    if (a[0] > 255)
        hvk_refuse(c, hv_refusal::vector_above_255, a[0]);
    if (a[1] > maxvaddr)
        hvk_refuse(c, hv_refusal::handler_outside, a[1], a[0], maxvaddr);
    g.handler[a[0]] = a[1];
    g.has_handler[a[0]] = true;
    c.f->eax = 0;
}
