// PCI configuration mechanism #1 on ports 0xCF8 (the 32-bit address) and 0xCFC-0xCFF (the
// data), answering as QEMU's i440FX host bridge at 0:0.0 (vendor 0x8086, device 0x1237,
// revision 2, class 0x060000). No other function exists here: QEMU's PIIX3, VGA and
// network functions read as absent (all ones). Configuration writes are ignored.
#pragma once

#include <array>
#include <cstdint>

namespace hvsim {

class PciHost {
  public:
    static constexpr uint16_t address_port = 0xCF8, data_port = 0xCFC;
    PciHost();
    // True for the device's ports; `value` is what an IN reads.
    bool access(uint16_t port, unsigned size, bool out, uint32_t &value);

  private:
    uint32_t address_ = 0;
    std::array<uint8_t, 256> host_bridge_{};
};

} // namespace hvsim
