// Exception and interrupt delivery through the guest's IDT, as a 32-bit x86 processor does
// it, for platforms whose guest owns its descriptor tables (the Multiboot host boot).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hvsim/engine/machine.h"
#include "kernel/x86/vectors.h"

namespace hvsim::x86 {

// What raised the event: it decides the gate's privilege check (only INT n, INT3 and INTO
// are checked against the gate's DPL) and the EXT bit of the error codes delivery raises.
enum class EventKind { exception, external, software };

struct Fault {
    uint32_t vector = 0;
    std::optional<uint32_t> error_code;
};

struct Delivery {
    bool delivered = false;
    std::optional<Fault> fault; // the exception delivery raised (not delivered)
    std::string why;            // what went wrong, for people; set whenever not delivered
};

// Delivers `vector` at the current processor state: reads the gate, checks it, the code
// segment and, into an inner ring, the stack the TSS names, then pushes the frame
// ([SS, ESP,] EFLAGS, CS, EIP and the error code) and enters an interrupt or trap gate, or
// switches tasks through a task gate. Registers are unchanged when not delivered; `fault`
// is then the exception the processor raises instead (for a page fault CR2 is set), or
// nullopt for a case the machine does not model (`why` says which). A software event's
// EIP is after its instruction; a fault raised while delivering it is taken at the
// instruction itself, which the caller arranges with software_instruction_start().
Delivery deliver(Machine &m, uint32_t vector, std::optional<uint32_t> error_code, EventKind kind);

// The same in real-address mode (CR0.PE clear; deliver() calls it): through the vector
// table at IDTR's base, FLAGS, CS and IP pushed, IF, TF and AC cleared (real_mode_delivery.cpp).
Delivery deliver_real_mode(Machine &m, uint32_t vector);

// The EIP of the INT n / INT3 / INTO that raised `vector`, from EIP after it.
uint32_t software_instruction_start(Machine &m, uint32_t vector);

// Whether the processor turns `second`, raised while delivering `first` (an exception
// vector; nullopt for an interrupt or INT n), into a double fault.
constexpr bool makes_double_fault(std::optional<uint32_t> first, uint32_t second) {
    auto contributory = [](uint32_t v) {
        return v == X86_VECTOR_DIVIDE_ERROR ||
               (v >= X86_VECTOR_INVALID_TSS && v <= X86_VECTOR_GENERAL_PROTECTION);
    };
    if (!first)
        return false;
    return (contributory(*first) && contributory(second)) ||
           (*first == X86_VECTOR_PAGE_FAULT &&
            (contributory(second) || second == X86_VECTOR_PAGE_FAULT));
}
static_assert(makes_double_fault(13, 11) && makes_double_fault(14, 14) &&
              makes_double_fault(14, 13) && !makes_double_fault(13, 14) &&
              !makes_double_fault(6, 11) && !makes_double_fault(std::nullopt, 13));

} // namespace hvsim::x86
