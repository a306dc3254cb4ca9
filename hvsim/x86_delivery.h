// Exception and interrupt delivery through the guest's IDT, as a 32-bit x86 processor does
// it, for platforms whose guest owns its descriptor tables (the Multiboot host boot).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hvsim/machine.h"

namespace hvsim::x86 {

// Delivers `vector` at the current processor state: reads the gate, then either pushes the
// frame (EFLAGS, CS, EIP and the error code, on the current stack) and enters an interrupt
// or trap gate, or switches tasks through a task gate. Returns false with the reason in
// `why` when delivery fails (the caller escalates); registers are then unchanged.
// Delivery that would change the privilege level is not modelled and fails.
bool deliver(Machine &m, uint32_t vector, std::optional<uint32_t> error_code, bool software,
             std::string &why);

} // namespace hvsim::x86
