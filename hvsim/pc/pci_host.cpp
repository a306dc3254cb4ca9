/*
 * Answers PCI configuration accesses: a write to the address port selects a register, and a
 * data-port read then fetches it from a fixed table.
 */
#include "hvsim/pc/pci_host.h"

#include <cstring>

namespace hvsim {

PciHost::PciHost() {
    // Stored little-endian, so the vendor sits in the low half.
    const uint32_t id = 0x12378086, class_revision = 0x06000002, subsystem = 0x11001AF4;
    std::memcpy(&host_bridge_[0x00], &id, 4);
    std::memcpy(&host_bridge_[0x08], &class_revision, 4);
    std::memcpy(&host_bridge_[0x2C], &subsystem, 4);
}

bool PciHost::access(uint16_t port, unsigned size, bool out, uint32_t &value) {
    if (port == address_port && size == 4) {
        if (out)
            address_ = value;
        else
            value = address_;
        return true;
    }
    if (port < data_port || port > data_port + 3)
        return false;
    if (out)
        return true;
    // The port adds the byte within the selected dword: address 0x80000008 read as two bytes at
    // 0xCFE gives offset 0x0A, the class 0x0600.
    const unsigned offset = (address_ & 0xFC) + (port - data_port);
    const bool host_bridge = (address_ & 0x80FFFF00) == 0x80000000; // bus 0, 0:0.0
    value = size == 4 ? 0xFFFFFFFF : size == 2 ? 0xFFFF : 0xFF;
    // A read running past the table's end keeps the all-ones answer.
    if (host_bridge && offset + size <= host_bridge_.size()) {
        value = 0;
        std::memcpy(&value, &host_bridge_[offset], size);
    }
    return true;
}

} // namespace hvsim
