/*
 * Holds a 64-bit redirection entry for each pin and turns a pulse on a pin into a message for the
 * sink. The kernel reaches the entries through a select register and a data window, one 32-bit
 * half at a time, and pulse decodes the entry afresh each time. For level-triggered pins, pulse
 * sets Remote IRR and end_of_interrupt clears it.
 */
#include "hvsim/pc/io_apic.h"

namespace hvsim {

uint32_t IoApic::read(uint32_t offset) const {
    if ((offset & 0xF0) == 0)
        return select_;
    if ((offset & 0xF0) != 0x10)
        return 0;
    const uint32_t reg = select_ & 0xFF;
    if (reg == 0 || reg == 2)
        return id_; // the arbitration ID is the ID
    if (reg == 1)
        return version;
    // Two registers a pin, the low half at the even number: register 0x15 is the high half of
    // entry 2.
    if (reg >= 0x10 && reg < 0x10 + 2 * pins) {
        const uint64_t e = entries_[(reg - 0x10) / 2];
        return reg & 1 ? uint32_t(e >> 32) : uint32_t(e);
    }
    return 0xFFFFFFFF;
}

void IoApic::write(uint32_t offset, uint32_t value) {
    if ((offset & 0xF0) == 0) {
        select_ = value & 0xFF;
        return;
    }
    if ((offset & 0xF0) != 0x10)
        return;
    const uint32_t reg = select_;
    if (reg == 0) {
        id_ = value & 0x0F000000;
    } else if (reg >= 0x10 && reg < 0x10 + 2 * pins) {
        uint64_t &e = entries_[(reg - 0x10) / 2];
        if (reg & 1) {
            e = (e & 0xFFFFFFFFu) | uint64_t(value) << 32;
        } else {
            // Delivery status and Remote IRR are the IO-APIC's own.
            const uint64_t own = remote_irr | (1u << 12);
            e = (e & ~uint64_t(0xFFFFFFFFu)) | (e & own) | (value & ~uint32_t(own));
        }
    }
}

void IoApic::pulse(unsigned pin) {
    if (pin >= pins)
        return;
    uint64_t &e = entries_[pin];
    if (e & masked)
        return;
    if (e & level) {
        // A level-triggered pin whose last interrupt has not been acknowledged sends nothing; the
        // pulse is not remembered.
        if (e & remote_irr)
            return;
        e |= remote_irr;
    }
    Message msg;
    const unsigned mode = (e >> 8) & 7;
    // Mode 1 travels as fixed with lowest set, so the vector still counts and the bus stops at the
    // first APIC named.
    msg.kind = mode == 4 ? Message::nmi : mode == 7 ? Message::extint : Message::fixed;
    msg.lowest = mode == 1;
    msg.vector = uint8_t(e & 0xFF);
    msg.level = (e & level) != 0;
    msg.destination = uint8_t(e >> 56);
    msg.logical = (e & (1u << 11)) != 0;
    if (sink_)
        sink_(msg);
}

// Every level-triggered entry with this vector is released, since pins may share one. Nothing is
// sent from here; the next pulse does that.
void IoApic::end_of_interrupt(uint8_t vector) {
    for (uint64_t &e : entries_)
        if ((e & 0xFF) == vector && (e & level))
            e &= ~remote_irr;
}

} // namespace hvsim
