// The control registers as the guest wrote them, where the engine holds others (a platform
// whose engine walks tables of its own: the strict TLB, hvsim/pc/strict_paging.h).
// Machine::reg and set_reg of CR0, CR2, CR3 and CR4 go here once a platform sets one, so
// that every read and write of the host's sees and makes the guest's values.
#pragma once

#include <cstdint>

namespace hvsim {

class ControlRegisters {
  public:
    virtual ~ControlRegisters() = default;
    virtual uint32_t read(int id) = 0;
    virtual void write(int id, uint32_t value) = 0;
};

} // namespace hvsim
