/*
 * Derives the counter's value and output from how long its gate has been high, so nothing needs
 * updating between accesses. A control word sets the mode, a complete reload value restarts the
 * count, and gate changes bank or restart the elapsed time.
 */
#include "hvsim/pc/pit_channel2.h"

#include "hvsim/pc/pc_devices.h"

namespace hvsim {

uint64_t PitChannel2::counts(uint64_t now) const {
    const uint64_t time = gated_ + (gate_ ? now - since_ : 0);
    return time / Pit8254::instructions_per_count;
}

void PitChannel2::control(uint8_t value, uint64_t now) {
    if (((value >> 4) & 3) == 0) { // counter latch
        bytes_.latch(count_at(now));
        return;
    }
    bytes_.program(value);
    loaded_ = triggered_ = false;
}

void PitChannel2::write(uint8_t value, uint64_t now) {
    if (!bytes_.write(value))
        return;
    loaded_ = true;
    gated_ = 0, since_ = now;
}

void PitChannel2::set_gate(bool high, uint64_t now) {
    if (high == gate_)
        return;
    if (!high) {
        // Time so far is banked, so a mode 0 count pauses and later resumes where it stopped.
        gated_ += now - since_;
    } else {
        since_ = now;
        // A rising gate starts modes 1, 2 and 3 over from the reload value.
        if (bytes_.mode() != 0 && loaded_) {
            gated_ = 0;
            triggered_ = true;
        }
    }
    gate_ = high;
}

uint16_t PitChannel2::count_at(uint64_t now) const {
    if (!loaded_)
        return bytes_.reload();
    // Modes 0 and 1 count on past zero through 0xFFFF; 2 and 3 reload.
    if (bytes_.mode() <= 1)
        return uint16_t(bytes_.reload() - counts(now));
    return uint16_t(full() - counts(now) % full());
}

uint8_t PitChannel2::read(uint64_t now) {
    return bytes_.read(count_at(now));
}

bool PitChannel2::output(uint64_t now) const {
    switch (bytes_.mode()) {
    case 0:
        return loaded_ && counts(now) >= full();
    case 1:
        // In mode 1 the output is high until a rising gate triggers the pulse.
        return !triggered_ || counts(now) >= full();
    case 3:
        // An odd count gives its extra step to the high half: a reload of 5 is high for 3 and low
        // for 2.
        return !loaded_ || !gate_ || counts(now) % full() < (full() + 1) / 2;
    default:
        return true;
    }
}

} // namespace hvsim
