// The guest protocol's hypercalls as one table: each operation's number, name, argument
// words (the stubs of hv_stubs.S copy exactly that many) and whether only the kernel
// context may make it. The reference machine and the reference hypervisor kernel both read
// it; the image itself never refers to it, so it takes no room there.
#pragma once

// Only the C header, so that host programs outside the support tree include it too; the
// numbers are hv.h's HV_OP_* (hvkernel/hypercall.cpp, which includes both, checks them).
#include <stdint.h>

struct hv_op_info {
    uint32_t op;
    const char *name; // "hv_exit"; an operation the test never calls "op4"
    uint8_t words;    // argument words at the caller's ESP
    bool kernel_only; // the user context may end the guest; changing the machine is the
                      // kernel context's business
};

inline constexpr hv_op_info hv_ops[] = {
    {0, "op0", 0, false},
    {1, "hv_exit", 1, false},
    {2, "hv_iret", 5, true},
    {3, "hv_set_idt_entry", 3, true},
    {4, "op4", 0, false},
    {5, "op5", 0, false},
    {6, "hv_set_page_directory", 2, true},
    {7, "hv_invalidate_page", 1, true},
    {8, "op8", 2, false},
    {9, "op9", 1, false},
    {10, "op10", 2, false},
    {11, "op11", 2, false},
    {12, "op12", 5, false},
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
static_assert(hv_op_count == 13);
