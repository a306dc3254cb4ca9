// The hypercall operations of the guest protocol (INT 0xDE, EAX = operation): each one's
// number, name, argument words and who may make it, in one table the hypervisor, its logs
// and the tests read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kernel/hv/hv.h"

namespace hvsim {

// The operations the hypervisor acts on; every other number answers -1.
enum class HvOp : uint32_t {
    exit = HV_OP_EXIT,
    iret = HV_OP_IRET,
    set_idt_entry = HV_OP_SET_IDT_ENTRY,
    set_page_directory = HV_OP_SET_PAGE_DIRECTORY,
    invalidate_page = HV_OP_INVALIDATE_PAGE,
};

// The user context may end the guest; changing the machine is the kernel's business.
enum class HvCaller { kernel, any };

struct HypercallInfo {
    uint32_t op;
    std::string_view name; // for logs and JSON: "hv_exit"; an unused operation "op4"
    uint8_t words;         // argument words read from the caller's stack
    HvCaller caller;
};
std::span<const HypercallInfo> hypercall_table();
// The operation's entry; an operation beyond the table takes no argument, any context may
// make it, and it has no name in the table.
HypercallInfo hypercall_info(uint32_t op);
// The table's name, or "op" and the number beyond it ("op13").
std::string hypercall_name(uint32_t op);

} // namespace hvsim
