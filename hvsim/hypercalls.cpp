// The hypercall table: numbers, names, argument words (the unused operations as the guest
// interface lists them) and callers.
#include "hvsim/hypercalls.h"

#include <fmt/format.h>

#include <array>

namespace hvsim {

namespace {
constexpr uint32_t n(HvOp op) {
    return uint32_t(op);
}

// A row's position must equal its operation number, because the lookups index the table directly;
// a new operation goes at the end and raises the array size.
constexpr std::array<HypercallInfo, 13> table = {{
    {0, "op0", 0, HvCaller::any},
    {n(HvOp::exit), "hv_exit", 1, HvCaller::any},
    {n(HvOp::iret), "hv_iret", 5, HvCaller::kernel},
    {n(HvOp::set_idt_entry), "hv_set_idt_entry", 3, HvCaller::kernel},
    {4, "op4", 0, HvCaller::any},
    {5, "op5", 0, HvCaller::any},
    {n(HvOp::set_page_directory), "hv_set_page_directory", 2, HvCaller::kernel},
    {n(HvOp::invalidate_page), "hv_invalidate_page", 1, HvCaller::kernel},
    {8, "op8", 2, HvCaller::any},
    {9, "op9", 1, HvCaller::any},
    {10, "op10", 2, HvCaller::any},
    {11, "op11", 2, HvCaller::any},
    {12, "op12", 5, HvCaller::any},
}};

// Swapping the hv_iret and hv_set_idt_entry rows, for example, would put op 3 at index 2 and stop
// the build.
constexpr bool numbered_in_order() {
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].op != i)
            return false;
    return true;
}
static_assert(numbered_in_order(), "the table is indexed by operation number");
} // namespace

std::span<const HypercallInfo> hypercall_table() {
    return table;
}

// An operation past the table, such as 13, comes back with its own number, an empty name, no
// argument words and any caller.
HypercallInfo hypercall_info(uint32_t op) {
    if (op < table.size())
        return table[op];
    return {op, {}, 0, HvCaller::any};
}

// Unlike hypercall_info(), this gives an unknown operation a printable name: 13 becomes "op13", in
// the style of the unused rows.
std::string hypercall_name(uint32_t op) {
    if (op < table.size())
        return std::string(table[op].name);
    return fmt::format("op{}", op);
}

} // namespace hvsim
