/*
 * Serves a table of byte strings built once from the RAM size and processor count: a selector
 * write picks an item and rewinds the offset, and data reads then walk through it.
 */
#include "hvsim/pc/fw_cfg.h"

namespace hvsim {
namespace {

std::vector<uint8_t> little_endian(uint64_t v, unsigned bytes) {
    std::vector<uint8_t> out(bytes);
    for (unsigned i = 0; i < bytes; ++i)
        out[i] = uint8_t(v >> (8 * i));
    return out;
}

} // namespace

FwCfg::FwCfg(uint64_t ram_bytes, unsigned processors) {
    items_[signature] = {'Q', 'E', 'M', 'U'};
    items_[interface_id] = little_endian(1, 4);
    items_[ram_size] = little_endian(ram_bytes, 8);
    items_[nb_cpus] = little_endian(processors, 2);
    items_[max_cpus] = little_endian(processors, 2);
}

bool FwCfg::access(uint16_t port, unsigned size, bool out, uint32_t &value) {
    // A byte-wide access to the selector port is not claimed: it fails the data port test below
    // too and returns false.
    if (port == selector_port && size >= 2) {
        if (out) {
            selected_ = uint16_t(value);
            offset_ = 0;
        } else {
            value = 0;
        }
        return true;
    }
    if (port != data_port)
        return false;
    if (out)
        return true; // writes are ignored, as QEMU's since 2.4
    // Wider reads take that many bytes in order.
    value = 0;
    auto item = items_.find(uint16_t(selected_ & 0x3FFF));
    // The offset moves on even past the end. With 32 MiB of RAM, the first 4-byte read of ram_size
    // gives 0x02000000 and the second 0.
    for (unsigned i = 0; i < size; ++i, ++offset_)
        if (item != items_.end() && offset_ < item->second.size())
            value |= uint32_t(item->second[offset_]) << (8 * i);
    return true;
}

} // namespace hvsim
