#include "hvsim/pc/pit_channel2.h"

#include "hvsim/pc_devices.h"

namespace hvsim {

uint64_t PitChannel2::counts(uint64_t now) const {
    const uint64_t time = gated_ + (gate_ ? now - since_ : 0);
    return time / Pit8254::instructions_per_count;
}

void PitChannel2::control(uint8_t value, uint64_t now) {
    if (((value >> 4) & 3) == 0) { // counter latch
        latched_ = count_at(now);
        latch_ = true;
        return;
    }
    access_ = (value >> 4) & 3;
    mode_ = (value >> 1) & 7;
    if (mode_ > 5)
        mode_ -= 4;
    low_next_ = read_low_next_ = true;
    loaded_ = triggered_ = false;
}

void PitChannel2::write(uint8_t value, uint64_t now) {
    if (access_ == 3 && low_next_) {
        pending_low_ = value;
        low_next_ = false;
        return;
    }
    if (access_ == 3)
        reload_ = uint16_t(pending_low_ | value << 8), low_next_ = true;
    else if (access_ == 1)
        reload_ = value;
    else
        reload_ = uint16_t(value << 8);
    loaded_ = true;
    gated_ = 0, since_ = now;
}

void PitChannel2::set_gate(bool high, uint64_t now) {
    if (high == gate_)
        return;
    if (!high) {
        gated_ += now - since_;
    } else {
        since_ = now;
        // A rising gate starts modes 1, 2 and 3 over from the reload value.
        if (mode_ != 0 && loaded_) {
            gated_ = 0;
            triggered_ = true;
        }
    }
    gate_ = high;
}

uint16_t PitChannel2::count_at(uint64_t now) const {
    if (!loaded_)
        return reload_;
    // Modes 0 and 1 count on past zero through 0xFFFF; 2 and 3 reload.
    if (mode_ <= 1)
        return uint16_t(reload_ - counts(now));
    return uint16_t(full() - counts(now) % full());
}

uint8_t PitChannel2::read(uint64_t now) {
    uint16_t v = latch_ ? latched_ : count_at(now);
    uint8_t out;
    if (access_ == 3) {
        out = read_low_next_ ? uint8_t(v) : uint8_t(v >> 8);
        if (!read_low_next_)
            latch_ = false;
        read_low_next_ = !read_low_next_;
    } else {
        out = access_ == 1 ? uint8_t(v) : uint8_t(v >> 8);
        latch_ = false;
    }
    return out;
}

bool PitChannel2::output(uint64_t now) const {
    switch (mode_) {
    case 0:
        return loaded_ && counts(now) >= full();
    case 1:
        return !triggered_ || counts(now) >= full();
    case 3:
        return !loaded_ || !gate_ || counts(now) % full() < (full() + 1) / 2;
    default:
        return true;
    }
}

} // namespace hvsim
