// hv_iret(entry, eflags, user stack top, trap stack top, 0): into the user context at
// `entry`, with the flags the guest may choose; later events from the user context run
// their handlers on the trap stack.
#include "context.h"
#include "hypercall.h"

void hvk_op_iret(hvk_call &c) {
    const uint32_t *a = c.a;
    const uint32_t maxvaddr = g.config.maxvaddr;
    if (a[0] > maxvaddr)
        hvk_refuse(c, hv_refusal::entry_outside, a[0], maxvaddr);
    for (int i = 2; i <= 3; ++i)
        if (uint64_t(a[i]) > uint64_t(maxvaddr) + 1)
            hvk_refuse(c, i == 2 ? hv_refusal::user_stack_outside : hv_refusal::trap_stack_outside,
                       a[i]);
    if (bug(hv_bug::iret_returns)) {
        c.f->eax = 0;
        return;
    }
    g.trap_stack = a[3];
    enter_context(c.f, true, a[0], a[2], X86_EFLAGS_FIXED | (a[1] & hvk_eflags_user_choice));
}
