#include "hvsim/pc/hpet.h"

namespace hvsim {

uint64_t Hpet::counter_at(uint64_t now) const {
    return config_ & enable ? counter_ + (now - counter_since_) : counter_;
}

// Timer 0's next interrupt: the counter reaching its comparator (a comparator already
// passed fires after one count, as QEMU's does).
void Hpet::schedule(uint64_t now) {
    next_.reset();
    const Timer &t = timers_[0];
    if (!(config_ & enable) || !(t.config & tn_enable))
        return;
    const uint64_t current = counter_at(now);
    uint64_t diff;
    if (t.config & tn_32bit) {
        const uint32_t d = uint32_t(t.comparator) - uint32_t(current);
        diff = int32_t(d) > 0 ? d : 1;
    } else {
        const uint64_t d = t.comparator - current;
        diff = int64_t(d) > 0 ? d : 1;
    }
    next_ = now + diff;
}

void Hpet::advance(uint64_t now) {
    if (!next_ || *next_ > now)
        return;
    Timer &t = timers_[0];
    if (t.config & tn_level)
        status_ |= 1;
    if (sink_)
        sink_((config_ & legacy) != 0, config_ & legacy ? 0 : unsigned(t.config >> 9) & 0x1F);
    if ((t.config & tn_periodic) && t.period) {
        // The periods the clock passed while nothing looked, in one step (a period of one
        // count over a long HLT would otherwise be a loop of as many).
        const uint64_t current = counter_at(now);
        if (t.comparator <= current)
            t.comparator += ((current - t.comparator) / t.period + 1) * t.period;
    } else if (t.config & tn_32bit) {
        t.comparator = uint32_t(t.comparator); // fires again when the counter wraps
    }
    schedule(now);
    if (!(t.config & tn_periodic))
        next_.reset(); // one-shot: once (QEMU's fires again only after a 32-bit wrap)
}

uint32_t Hpet::read(uint32_t offset, uint64_t now) const {
    const bool high = (offset & 4) != 0;
    auto half = [high](uint64_t v) { return high ? uint32_t(v >> 32) : uint32_t(v); };
    switch (offset & ~7u) {
    case 0x000:
        return half(capabilities);
    case 0x010:
        return half(config_);
    case 0x020:
        return half(status_);
    case 0x0F0:
        return half(counter_at(now));
    default:
        break;
    }
    if (offset >= 0x100 && offset < 0x160) {
        const Timer &t = timers_[(offset - 0x100) / 0x20];
        switch (offset & 0x18) {
        case 0x00:
            return half(t.config);
        case 0x08:
            return half(t.config & tn_32bit ? uint32_t(t.comparator) : t.comparator);
        default:
            return 0;
        }
    }
    return 0;
}

void Hpet::write(uint32_t offset, uint32_t value, uint64_t now) {
    const bool high = (offset & 4) != 0;
    auto merge = [high, value](uint64_t old) {
        return high ? (old & 0xFFFFFFFFu) | uint64_t(value) << 32
                    : (old & ~uint64_t(0xFFFFFFFFu)) | value;
    };
    switch (offset & ~7u) {
    case 0x010: {
        const uint64_t current = counter_at(now);
        config_ = merge(config_) & (enable | legacy);
        counter_ = current, counter_since_ = now;
        schedule(now);
        break;
    }
    case 0x020:
        if (!high)
            status_ &= ~uint64_t(value); // a one clears its bit
        break;
    case 0x0F0:
        if (!(config_ & enable)) // writable only while halted
            counter_ = merge(counter_), counter_since_ = now;
        schedule(now);
        break;
    default:
        if (offset >= 0x100 && offset < 0x160) {
            Timer &t = timers_[(offset - 0x100) / 0x20];
            if ((offset & 0x18) == 0x00) {
                // Bits 1-3, 6, 8 and the route (9-13) are the kernel's; the rest are capabilities.
                constexpr uint64_t writable = 0x3F4E;
                t.config = (t.config & ~writable) | (merge(t.config) & writable);
            } else if ((offset & 0x18) == 0x08) {
                uint64_t v = merge(t.comparator);
                if (t.config & tn_32bit)
                    v = uint32_t(v);
                if (!(t.config & tn_periodic) || (t.config & tn_set_value))
                    t.comparator = v;
                if (t.config & tn_periodic)
                    t.period = v & ((t.config & tn_32bit ? 0xFFFFFFFFull : ~0ull) >> 1);
                t.config &= ~tn_set_value;
            }
            if (&t == &timers_[0])
                schedule(now); // as QEMU, only these writes arm the timer again
        }
        break;
    }
}

} // namespace hvsim
