// The simulator calls: a program on the machine executes the marker (XCHG EBX, EBX) with
// EBX = Machine::marker_base + operation and its arguments in ECX and EDX. Operation 2
// hands over a log text, operation 8 the kernel's name (a zero-terminated text at ECX, or
// 0); the others are accepted and answered with EAX 0. What they read is this unit's; the
// machine keeps the records.
#pragma once

#include <cstdint>

#include "hvsim/engine/machine.h"

namespace hvsim {

enum class SimOperation : uint32_t {
    log_text = 2,    // ECX: the text, logged as one line
    kernel_name = 8, // ECX: the name, or 0 (reported as null)
};
// Operations 0 to this one are the simulator's; a higher one gets a diagnostic.
constexpr uint32_t last_sim_operation = 8;

// Carries out `op` on `m`: reads the text of operations 2 and 8 into op.text (nullopt when
// there is none or it is unreadable, with a diagnostic for the latter), logs the log text,
// and answers the other operations with EAX 0 (2 and 8 leave EAX as it was).
void simulator_call(Machine &m, SimOp &op);

} // namespace hvsim
