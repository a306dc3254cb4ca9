// The HPET at 0xFED00000 as QEMU's: three timers, a 64-bit main counter of 10 ns a count
// (one count an instruction on this machine's clock, 100 million a second), the legacy
// replacement route. Timer 0 is the one with a comparator here (one-shot or periodic,
// 32 or 64 bits); timers 1 and 2 keep their registers but never fire. Interrupts are
// edges: the legacy route takes timer 0 to ISA IRQ 0 (the IO-APIC's pin 2 and the 8259A's
// IRQ 0), otherwise its route field names the IO-APIC pin. No FSB delivery.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace hvsim {

class Hpet {
  public:
    static constexpr uint32_t mmio_base = 0xFED00000, mmio_size = 0x1000;
    static constexpr uint64_t capabilities = 0x009896808086A201ull; // 10^7 fs a count
    // Where an interrupt goes: the legacy route (ISA IRQ 0, `pin` 0) or an IO-APIC pin.
    using Sink = std::function<void(bool legacy, unsigned pin)>;
    void set_sink(Sink sink) { sink_ = std::move(sink); }

    uint32_t read(uint32_t offset, uint64_t now) const;
    void write(uint32_t offset, uint32_t value, uint64_t now);
    std::optional<uint64_t> next_event() const { return next_; }
    // The legacy replacement route is on: timer 0 owns ISA IRQ 0, the 8254 is cut off.
    bool legacy_route() const { return (config_ & (enable | legacy)) == (enable | legacy); }
    void advance(uint64_t now);

  private:
    static constexpr uint64_t enable = 1, legacy = 2;
    static constexpr uint64_t tn_level = 1u << 1, tn_enable = 1u << 2, tn_periodic = 1u << 3,
                              tn_set_value = 1u << 6, tn_32bit = 1u << 8;
    uint64_t counter_at(uint64_t now) const;
    void schedule(uint64_t now);
    Sink sink_;
    uint64_t config_ = 0, status_ = 0;
    uint64_t counter_ = 0, counter_since_ = 0; // the counter's value at counter_since_
    struct Timer {
        uint64_t config = 0x30 | (uint64_t(0x4) << 32); // periodic, 64-bit; IO-APIC pin 2 only
        uint64_t comparator = ~0ull, period = 0;
    } timers_[3];
    std::optional<uint64_t> next_;
};

} // namespace hvsim
