/*
 * Decodes one port access at a time: an OUT latches the bits that read back, an IN fills `value`,
 * and false means the access is not for this device. A reset request is only noted in reset_, so
 * the caller has to look at reset() after an access; a later request replaces the text.
 */
#include "hvsim/pc/system_control.h"

#include <fmt/format.h>

namespace hvsim {

bool SystemControl::access(uint16_t port, unsigned size, bool out, uint32_t &value) {
    const uint8_t byte = uint8_t(value);
    auto reset = [&] { reset_ = fmt::format("port 0x{:x} (value 0x{:02x})", port, byte); };
    switch (port) {
    case 0x61:
        if (out) {
            port61_ = byte & 0x03;
        } else {
            // Toggled before the value is built, so the first read shows bit 4 set and the second
            // shows it clear.
            refresh_ ^= 0x10;
            value = port61_ | refresh_;
        }
        return true;
    case 0x92:
        if (out) {
            port92_ = byte & 0x02;
            if (byte & 1)
                reset();
        } else {
            value = port92_;
        }
        return true;
    case 0x64:
        if (out && byte == 0xFE)
            reset();
        else if (!out)
            value = 0x1C;
        return true;
    case 0xCF9:
        if (size != 1)
            return false; // a wider access here is the PCI configuration address
        if (out) {
            reset_control_ = byte & 0x02;
            if (byte & 0x04)
                reset();
        } else {
            value = reset_control_;
        }
        return true;
    default:
        return false;
    }
}

} // namespace hvsim
