// The PC's system control ports, each as QEMU's `pc` machine answers it:
//   0x61  the speaker and 8254 channel 2 gate (bits 0, 1 read back; bit 4, the refresh
//         clock, toggles at every read as QEMU's does; the platform adds channel 2's
//         output as bit 5, hvsim/pc/pit_channel2.h)
//   0x92  system control port A: A20 (bit 1, on at boot) reads back — this machine does not
//         fold memory at 1 MiB when it is off — and bit 0 resets the machine
//   0x64  the keyboard controller: status 0x1C (system flag, command last, unlocked, no
//         data), and command 0xFE pulses the reset line
//   0xCF9 the reset control register: bit 2 resets the machine (bit 1, the kind, reads back)
// A reset ends the run: reset() then names the port and the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hvsim {

class SystemControl {
  public:
    // True for the device's ports; `value` is what an IN reads.
    bool access(uint16_t port, unsigned size, bool out, uint32_t &value);
    // Set once the kernel asked for a reset: "port 0xcf9 (value 0x06)".
    const std::optional<std::string> &reset() const { return reset_; }

  private:
    uint8_t port61_ = 0, port92_ = 0x02, reset_control_ = 0;
    uint8_t refresh_ = 0;
    std::optional<std::string> reset_;
};

} // namespace hvsim
