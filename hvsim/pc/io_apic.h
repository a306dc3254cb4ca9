// The IO-APIC at 0xFEC00000 (IOREGSEL at +0, IOWIN at +0x10): 24 pins, each a 64-bit
// redirection entry, masked at reset. The ISA interrupts reach it as QEMU wires them: ISA
// IRQ n on pin n, except IRQ 0 (the 8254, or the HPET's legacy route), which is pin 2.
#pragma once

#include <cstdint>
#include <functional>

namespace hvsim {

class IoApic {
  public:
    static constexpr uint32_t mmio_base = 0xFEC00000, mmio_size = 0x1000;
    static constexpr unsigned pins = 24;
    static constexpr uint32_t version = 0x00170020; // 24 entries, version 0x20 as QEMU 7.2

    // Where a message goes: the fixed vector (with its trigger mode), an NMI, or ExtINT
    // (the 8259A pair answers). Destination decoding is the local APICs' business
    // (hvsim/pc/apic_bus.h).
    struct Message {
        enum Kind { fixed, nmi, extint } kind = fixed;
        uint8_t vector = 0;
        bool level = false;
        uint8_t destination = 0;
        bool logical = false;
        bool lowest = false; // lowest priority: to one of the APICs named
    };
    using Sink = std::function<void(const Message &)>;
    explicit IoApic(Sink sink = {}) : sink_(std::move(sink)) {}
    void set_sink(Sink sink) { sink_ = std::move(sink); }

    uint32_t read(uint32_t offset) const;
    void write(uint32_t offset, uint32_t value);
    // An edge on the ISA interrupt `irq` (the pin QEMU wires it to).
    void pulse_isa(unsigned irq) { pulse(irq == 0 ? 2 : irq); }
    // An edge on `pin`: delivered when unmasked; on a level-triggered entry it also sets
    // Remote IRR, and the pin stays quiet until the local APIC's EOI of its vector.
    void pulse(unsigned pin);
    // The local APIC's EOI of a level-triggered vector: Remote IRR clears on its pins.
    void end_of_interrupt(uint8_t vector);
    uint64_t entry(unsigned pin) const { return entries_[pin]; }

  private:
    static constexpr uint64_t masked = 1u << 16, remote_irr = 1u << 14, level = 1u << 15;
    Sink sink_;
    uint32_t select_ = 0, id_ = 0;
    uint64_t entries_[pins] = {masked, masked, masked, masked, masked, masked, masked, masked,
                               masked, masked, masked, masked, masked, masked, masked, masked,
                               masked, masked, masked, masked, masked, masked, masked, masked};
};

} // namespace hvsim
