// The 8254's channel 2, the counter behind port 0x61: its gate is port 0x61's bit 0 and its
// output reads there as bit 5. Kernels time the processor with it (gate on, a count in
// mode 0, wait for the output to rise). Modes 0 and 1 (one-shot, the output rising at the
// terminal count), 2 (the output high but for a one-count pulse, taken as always high) and
// 3 (a square wave); the count counts while the gate is high. Its input clock is channel
// 0's, Pit8254::instructions_per_count instructions a count.
#pragma once

#include <cstdint>

#include "hvsim/pc/pc_devices.h"

namespace hvsim {

class PitChannel2 {
  public:
    static constexpr uint16_t port = 0x42;
    // A control word of port 0x43 that selects channel 2 (bits 7-6 = 2).
    void control(uint8_t value, uint64_t now);
    void write(uint8_t value, uint64_t now);
    uint8_t read(uint64_t now);
    void set_gate(bool high, uint64_t now);
    bool output(uint64_t now) const;

  private:
    uint64_t counts(uint64_t now) const; // input counts while the gate was high since loading
    uint64_t full() const { return bytes_.reload() ? bytes_.reload() : 65536; }
    uint16_t count_at(uint64_t now) const;
    PitCounterBytes bytes_;
    bool loaded_ = false, triggered_ = false, gate_ = false;
    uint64_t gated_ = 0, since_ = 0; // time the gate was high before `since_`, and since then
};

} // namespace hvsim
