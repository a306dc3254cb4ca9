// QEMU's firmware configuration device on ports 0x510 (the 16-bit selector) and 0x511 (the
// data, a byte a read from the selected item's current offset): the items QEMU's `pc`
// machine gives a Multiboot kernel that a kernel reads — the signature "QEMU", the
// interface ID (the traditional interface only: this machine has no DMA interface), the
// RAM size, the processor counts. An item that does not exist, or a read past an item's
// end, reads 0. QEMU's Multiboot loader makes no command-line items (only its Linux loader
// does), so neither does this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace hvsim {

class FwCfg {
  public:
    static constexpr uint16_t selector_port = 0x510, data_port = 0x511;
    enum Key : uint16_t {
        signature = 0x00,
        interface_id = 0x01,
        ram_size = 0x03,
        nb_cpus = 0x05,
        max_cpus = 0x0F,
    };
    FwCfg(uint64_t ram_bytes, unsigned processors);
    // True for the device's ports; `value` is what an IN reads.
    bool access(uint16_t port, unsigned size, bool out, uint32_t &value);

  private:
    std::map<uint16_t, std::vector<uint8_t>> items_;
    uint16_t selected_ = 0;
    size_t offset_ = 0;
};

} // namespace hvsim
