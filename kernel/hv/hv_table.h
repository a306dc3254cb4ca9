// The guest protocol's hypercalls as one table: each operation's number, name, argument
// words (the stubs of hv_stubs.S copy exactly that many) and whether only the kernel
// context may make it. The reference machine and the reference hypervisor kernel both read
// it; the image itself never refers to it, so it takes no room there.
#pragma once

// The numbers of the operations the test calls are hv.h's HV_OP_*; the header needs only
// the C headers, so that host programs outside the support tree include it too.
#include <stdint.h>

#include "hv.h"

struct hv_op_info {
    uint32_t op;
    const char *name; // "hv_exit"; an operation the test never calls "op4"
    uint8_t words;    // argument words at the caller's ESP
    bool kernel_only; // the user context may end the guest; changing the machine is the
                      // kernel context's business
};

inline constexpr hv_op_info hv_ops[] = {
    {0, "op0", HV_WORDS_OP0, false},
    {HV_OP_EXIT, "hv_exit", HV_WORDS_EXIT, false},
    {HV_OP_IRET, "hv_iret", HV_WORDS_IRET, true},
    {HV_OP_SET_IDT_ENTRY, "hv_set_idt_entry", HV_WORDS_SET_IDT_ENTRY, true},
    {4, "op4", HV_WORDS_OP4, false},
    {5, "op5", HV_WORDS_OP5, false},
    {HV_OP_SET_PAGE_DIRECTORY, "hv_set_page_directory", HV_WORDS_SET_PAGE_DIRECTORY, true},
    {HV_OP_INVALIDATE_PAGE, "hv_invalidate_page", HV_WORDS_INVALIDATE_PAGE, true},
    {8, "op8", HV_WORDS_OP8, false},
    {9, "op9", HV_WORDS_OP9, false},
    {10, "op10", HV_WORDS_OP10, false},
    {11, "op11", HV_WORDS_OP11, false},
    {12, "op12", HV_WORDS_OP12, false},
};

inline constexpr uint32_t hv_op_count = sizeof(hv_ops) / sizeof(hv_ops[0]);

// The entry of `op`, or a null pointer beyond the table (such an operation takes no
// argument and answers -1 from either context).
inline constexpr const hv_op_info *hv_op_lookup(uint32_t op) {
    return op < hv_op_count ? &hv_ops[op] : nullptr;
}

constexpr bool hv_ops_numbered_in_order() {
    for (uint32_t i = 0; i < hv_op_count; ++i)
        if (hv_ops[i].op != i)
            return false;
    return true;
}
static_assert(hv_ops_numbered_in_order(), "the table is indexed by operation number");
static_assert(hv_op_count == HV_OP_COUNT);
