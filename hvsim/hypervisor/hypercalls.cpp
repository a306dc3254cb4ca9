// The hypercall table of the guest protocol, as the machine reads it.
#include "hvsim/hypervisor/hypercalls.h"

#include "kernel/hv/hv_table.h"

#include <fmt/format.h>

#include <array>

namespace hvsim {

namespace {
// The guest protocol's one table (kernel/hv/hv_table.h) in the machine's own types.
constexpr std::array<HypercallInfo, hv_op_count> table = [] {
    std::array<HypercallInfo, hv_op_count> t{};
    // Rows keep their position from hv_ops, and the lookups below index by operation number
    // without comparing the op field, so row i has to describe operation i.
    for (uint32_t i = 0; i < hv_op_count; ++i)
        t[i] = {hv_ops[i].op, hv_ops[i].name, hv_ops[i].words,
                hv_ops[i].kernel_only ? HvCaller::kernel : HvCaller::any};
    return t;
}();

constexpr uint32_t n(HvOp op) {
    return uint32_t(op);
}
// A reordered hv_ops row for one of these five operations fails the build here, before a call
// could get another's word count or caller rule.
static_assert(table[n(HvOp::exit)].name == "hv_exit" && table[n(HvOp::iret)].name == "hv_iret" &&
                  table[n(HvOp::set_idt_entry)].name == "hv_set_idt_entry" &&
                  table[n(HvOp::set_page_directory)].name == "hv_set_page_directory" &&
                  table[n(HvOp::invalidate_page)].name == "hv_invalidate_page",
              "the machine's operation numbers are the protocol's");
} // namespace

std::span<const HypercallInfo> hypercall_table() {
    return table;
}

HypercallInfo hypercall_info(uint32_t op) {
    // The guest picks EAX freely, so any 32-bit value can arrive here.
    if (op < table.size())
        return table[op];
    // With zero words and any caller, Hypervisor::hypercall reads no stack, refuses nothing and
    // reaches its final answer of -1.
    return {op, {}, 0, HvCaller::any};
}

std::string hypercall_name(uint32_t op) {
    if (op < table.size())
        return std::string(table[op].name);
    return fmt::format("op{}", op);
}

} // namespace hvsim
