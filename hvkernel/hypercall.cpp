// The hypercalls: INT 0xDE with EAX the operation and the argument words at ESP upwards,
// read through the guest's translation with the calling context's rights. The user context
// may call hv_exit and the unused operations; the calls that change the machine (2, 3, 6,
// 7) are the kernel context's. Every unused operation answers -1.
#include "console/console.h"
#include "end.h"
#include "guest_state.h"
#include "hv/hv.h"
#include "hv/hv_rules.h"
#include "hv/hv_table.h"
#include "shadow.h"

namespace {

static_assert(hv_ops[HV_OP_EXIT].words == 1 && hv_ops[HV_OP_IRET].words == 5 &&
                  hv_ops[HV_OP_SET_IDT_ENTRY].words == 3 &&
                  hv_ops[HV_OP_SET_PAGE_DIRECTORY].words == 2 &&
                  hv_ops[HV_OP_INVALIDATE_PAGE].words == 1,
              "the table's numbers are the stubs' operations");

const char *hypercall_name(uint32_t op, char *buf, size_t size) {
    if (const hv_op_info *info = hv_op_lookup(op))
        return info->name;
    snprintf(buf, size, "op%u", op);
    return buf;
}

// One argument word read through the guest's translation with the calling context's
// rights; why: the reason when a table entry names memory outside the block.
bool read_guest_word(uint32_t vaddr, uint32_t *value, const char **why) {
    uint8_t bytes[4];
    for (uint32_t i = 0; i < 4; ++i) {
        hvk_access a = shadow_access(vaddr + i, false, false);
        if (a.kind != hvk_access::ok) {
            *why = a.kind == hvk_access::bad_table ? a.why : "";
            return false;
        }
        bytes[i] = *hvk_phys<volatile uint8_t>(a.host_frame | ((vaddr + i) & 0xFFF));
    }
    *value =
        bytes[0] | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    return true;
}

[[noreturn]] void refuse(const hvk_frame *f, const char *name, hv_refusal what, uint32_t a = 0,
                         uint32_t b = 0, uint32_t c = 0) {
    char detail[hv_detail_size];
    hv_text t(detail, sizeof detail);
    hv_write_refusal(t, name, what, a, b, c, f->eip - 2);
    hvk_end_fault(hv_reason_unhandled_fault, detail);
}

} // namespace

void hvk_hypercall(hvk_frame *f) {
    ++hvk_hypercalls;
    const uint32_t op = f->eax;
    char buf[16];
    const char *name = hypercall_name(op, buf, sizeof buf);
    const hv_op_info *info = hv_op_lookup(op);
    const uint32_t words = info ? info->words : 0;
    uint32_t a[5] = {0, 0, 0, 0, 0};
    for (uint32_t i = 0; i < words; ++i) {
        const char *why = "";
        const uint32_t at = f->esp + 4 * i;
        if (!read_guest_word(at, &a[i], &why)) {
            char detail[hv_detail_size];
            hv_text t(detail, sizeof detail);
            hv_write_unreadable_argument(t, name, i + 1, at, g.user, f->esp, why, f->eip - 2);
            hvk_end_fault(hv_reason_unhandled_fault, detail);
        }
    }
    // The user context may end the guest; changing the machine is the kernel's business.
    if (g.user && info && info->kernel_only)
        refuse(f, name, hv_refusal::user_context);
    const uint32_t maxvaddr = g.config.maxvaddr;
    switch (op) {
    case 1:
        hvk_end_exit(int32_t(a[0]));
    case 2:
        if (a[0] > maxvaddr)
            refuse(f, name, hv_refusal::entry_outside, a[0], maxvaddr);
        for (int i = 2; i <= 3; ++i)
            if (uint64_t(a[i]) > uint64_t(maxvaddr) + 1)
                refuse(f, name,
                       i == 2 ? hv_refusal::user_stack_outside : hv_refusal::trap_stack_outside,
                       a[i]);
        if (bug(HVK_BUG_IRET_RETURNS)) {
            f->eax = 0;
            return;
        }
        g.trap_stack = a[3];
        enter_context(f, true, a[0], a[2], 0x2 | (a[1] & hvk_eflags_user_choice));
        return;
    case 3:
        if (a[0] > 255)
            refuse(f, name, hv_refusal::vector_above_255, a[0]);
        if (a[1] > maxvaddr)
            refuse(f, name, hv_refusal::handler_outside, a[1], a[0], maxvaddr);
        g.handler[a[0]] = a[1];
        g.has_handler[a[0]] = true;
        f->eax = 0;
        return;
    case 6:
        if (a[0] & 0xFFF)
            refuse(f, name, hv_refusal::directory_unaligned, a[0]);
        if (uint64_t(a[0]) + 4096 > g.config.guestmem)
            refuse(f, name, hv_refusal::directory_outside, a[0], g.config.guestmem);
        if (!bug(HVK_BUG_IGNORE_DIRECTORY))
            shadow_set_directory(a[0]);
        f->eax = 0;
        return;
    case 7:
        if (!bug(HVK_BUG_STALE_TLB))
            shadow_invalidate(a[0]);
        f->eax = 0;
        if (bug(HVK_BUG_SPURIOUS_TICK) && !g.first_invalidation_seen)
            deliver_tick(f);
        g.first_invalidation_seen = true;
        return;
    default:
        f->eax = uint32_t(-1);
        return;
    }
}
