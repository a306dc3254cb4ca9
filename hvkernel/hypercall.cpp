// The hypercalls (hypercall.h): the arguments read, the caller checked, and the operation
// handed to its file by its number.
#include "hypercall.h"

#include "console/console.h"
#include "context.h"
#include "hv/hv.h"
#include "hv/hv_table.h"
#include "shadow.h"
#include "trap.h"
#include "verdict.h"

namespace {

using op_handler = void (*)(hvk_call &);

struct op_table {
    op_handler by_op[hv_op_count];
};

// The operations hvkernel acts on; the others answer -1.
constexpr op_table make_table() {
    op_table t{};
    t.by_op[HV_OP_EXIT] = hvk_op_exit;
    t.by_op[HV_OP_IRET] = hvk_op_iret;
    t.by_op[HV_OP_SET_IDT_ENTRY] = hvk_op_set_idt_entry;
    t.by_op[HV_OP_SET_PAGE_DIRECTORY] = hvk_op_set_page_directory;
    t.by_op[HV_OP_INVALIDATE_PAGE] = hvk_op_invalidate_page;
    return t;
}

constexpr op_table table = make_table();

constexpr bool words_fit() {
    for (const hv_op_info &op : hv_ops)
        if (op.words > sizeof(hvk_call::a) / sizeof(uint32_t))
            return false;
    return true;
}
static_assert(words_fit(), "every operation's words fit the call's record");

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
        bytes[i] = *hvk_phys<volatile uint8_t>(a.host_frame | ((vaddr + i) & (X86_PAGE_SIZE - 1)));
    }
    *value =
        bytes[0] | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    return true;
}

} // namespace

void hvk_hypercall(hvk_frame *f) {
    ++hvk_figures.hypercalls;
    const uint32_t op = f->eax;
    char buf[16];
    hvk_call c{f, hypercall_name(op, buf, sizeof buf), {0, 0, 0, 0, 0}};
    const hv_op_info *info = hv_op_lookup(op);
    const uint32_t words = info ? info->words : 0;
    for (uint32_t i = 0; i < words; ++i) {
        const char *why = "";
        const uint32_t at = f->esp + 4 * i;
        if (!read_guest_word(at, &c.a[i], &why)) {
            char detail[hv_detail_size];
            hv_text t(detail, sizeof detail);
            hv_write_unreadable_argument(t, c.name, i + 1, at, g.user, f->esp, why,
                                         f->eip - hvk_int_length);
            hvk_end_fault(hv_reason_unhandled_fault, detail);
        }
    }
    // The user context may end the guest; changing the machine is the kernel's business.
    if (g.user && info && info->kernel_only)
        hvk_refuse(c, hv_refusal::user_context);
    if (op < hv_op_count && table.by_op[op] != nullptr)
        table.by_op[op](c);
    else
        f->eax = uint32_t(-1);
}
