// Entering an inner ring from the host, as a delivery does. The engine refuses host loads of
// SS with another privilege level and CPL follows SS; the real-mode and virtual-8086 loads
// that Machine::set_privilege uses reach only rings 0 and 3, and the real-mode one writes
// CR0, which empties the engine's TLB where a processor keeps it. This rewrites the
// processor state in the engine's saved context instead: CPL, and CS and SS as their
// descriptors say. The layout is checked against the live registers on every use.
#pragma once

#include <cstdint>
#include <string>

#include "hvsim/engine/machine.h"
#include "hvsim/x86/x86_records.h"

namespace hvsim::x86 {

// CPL `cpl` with CS = `cs` (descriptor `code`) and SS = `ss` (descriptor `stack`); false
// with `why` when the saved context does not look as expected (nothing is changed then).
bool set_cpl_by_context(Machine &m, unsigned cpl, uint16_t cs, uint64_t code, uint16_t ss,
                        uint64_t stack, std::string &why);

} // namespace hvsim::x86
