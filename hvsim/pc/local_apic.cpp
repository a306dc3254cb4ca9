/*
 * Models a local APIC as plain state that the caller drives through register accesses and polls. A
 * vector enters the IRR through accept(), is offered by deliverable(), moves to the ISR in
 * acknowledge() and leaves on an EOI write. The timer never ticks: its count and next expiry are
 * computed from the instruction clock, so advance() must be called once next_event() falls due.
 * ICR writes and level-triggered EOIs leave one result each in a single slot, which the caller
 * takes after the write, before another replaces it.
 */
#include "hvsim/pc/local_apic.h"

namespace hvsim {
namespace {

constexpr uint32_t svr_enabled = 1u << 8;
constexpr uint32_t icr_busy = 1u << 12;
constexpr unsigned lvt_index(uint32_t offset) {
    return (offset - LocalApic::lvt_timer) / 0x10;
}
constexpr unsigned timer = 0, lint0 = 3;

} // namespace

LocalApic::LocalApic(uint8_t id) : id_(uint32_t(id) << 24) {
    if (id != 0) {
        base_ = base_msr & ~uint64_t(0x100); // no BSP bit
        // Leaves id_ and base_ alone, so both must hold their values already.
        init_reset();
    }
}

void LocalApic::init_reset() {
    tpr_ = 0, ldr_ = 0, dfr_ = 0xFFFFFFFF, svr_ = 0xFF, esr_ = 0;
    icr_low_ = 0, icr_high_ = 0, divide_ = 0;
    for (uint32_t &l : lvt_)
        l = lvt_masked;
    irr_ = {}, isr_ = {}, tmr_ = {};
    irr_any_ = false, nmi_ = false, init_ = false;
    startup_.reset();
    sent_.reset();
    level_eoi_.reset();
    initial_ = 0, started_ = 0, expired_ = 0;
    next_.reset();
}

// 0x000C4608 decodes to vector 8, mode 6 (STARTUP), assert set and shorthand 3.
LocalApic::Icr LocalApic::Icr::decode(uint32_t low, uint32_t high) {
    Icr m;
    m.mode = (low >> 8) & 7;
    m.vector = uint8_t(low & 0xFF);
    m.logical = (low >> 11) & 1;
    m.assert = (low >> 14) & 1;
    m.level_triggered = (low >> 15) & 1;
    m.shorthand = (low >> 18) & 3;
    m.destination = uint8_t(high >> 24);
    return m;
}

int LocalApic::Bits256::highest() const {
    for (int i = 7; i >= 0; --i)
        if (w[i])
            return i * 32 + 31 - __builtin_clz(w[i]);
    return -1;
}

uint32_t LocalApic::processor_priority() const {
    const int in_service = isr_.highest();
    const uint32_t isrv = in_service < 0 ? 0 : uint32_t(in_service);
    // On equal classes the TPR wins and keeps its low four bits: TPR 0x35 with vector 0x31 in
    // service gives 0x35, while TPR 0x20 gives 0x30.
    return (tpr_ >> 4) >= (isrv >> 4) ? tpr_ : (isrv & 0xF0);
}

unsigned LocalApic::divide_shift() const {
    // Bit 3 of the register becomes bit 2 of the code, closing the gap at bit 2. A register of 0
    // gives shift 1, and 0xB gives code 7, shift 0.
    const unsigned v = (divide_ & 3) | ((divide_ >> 1) & 4);
    return (v + 1) & 7; // 0b111 divides by 1
}

// Rounds up from the start, not from the expiry before, so rounding never accumulates: 33 counts
// undivided expire after 4, 7 and 10 instructions.
uint64_t LocalApic::expiry(uint64_t k) const {
    const uint64_t counts = (uint64_t(initial_) << divide_shift()) * k;
    return started_ + (counts + bus_counts_per_instruction - 1) / bus_counts_per_instruction;
}

uint32_t LocalApic::count_at(uint64_t now) const {
    if (initial_ == 0)
        return 0;
    const uint64_t elapsed = ((now - started_) * bus_counts_per_instruction) >> divide_shift();
    if (lvt_[timer] & lvt_periodic)
        return uint32_t(initial_ - elapsed % initial_);
    return elapsed >= initial_ ? 0 : uint32_t(initial_ - elapsed);
}

// The expiries up to `now` are behind the timer (taken, or missed while masked); next_ is
// the one after them, if the timer delivers it.
void LocalApic::schedule(uint64_t now) {
    next_.reset();
    if (initial_ == 0)
        return;
    const uint64_t period = uint64_t(initial_) << divide_shift();
    const uint64_t passed = (now - started_) * bus_counts_per_instruction / period;
    // expired_ must not fall: a larger divider makes `passed` smaller, and a spent one-shot timer
    // would be armed again.
    if (passed > expired_)
        expired_ = passed;
    if (lvt_[timer] & lvt_masked)
        return;
    if ((lvt_[timer] & lvt_periodic) || expired_ == 0)
        next_ = expiry(expired_ + 1);
}

void LocalApic::advance(uint64_t now) {
    if (!next_ || *next_ > now)
        return;
    // Expiries overdue together raise one interrupt, since schedule() then skips all that have
    // passed.
    accept(uint8_t(lvt_[timer] & 0xFF));
    schedule(now);
    if (!(lvt_[timer] & lvt_periodic))
        next_.reset(); // a one-shot timer is spent
}

void LocalApic::accept(uint8_t vector, bool level) {
    irr_.set(vector);
    if (level)
        tmr_.set(vector);
    else
        tmr_.clear(vector);
    irr_any_ = true;
}

bool LocalApic::addressed_by(uint8_t dest, bool logical) const {
    if (!logical)
        return dest == 0xFF || dest == (id_ >> 24);
    const uint32_t mine = ldr_ >> 24;
    if ((dfr_ >> 28) == 0xF)
        return (dest & mine) != 0;
    // The high four bits must match the cluster and the low four share a bit: 0x23 reaches an LDR
    // of 0x21, but 0x13 does not.
    return (dest >> 4) == (mine >> 4) && (dest & mine & 0xF) != 0;
}

bool LocalApic::passes_pic() const {
    const uint32_t l = lvt_[lint0];
    return !enabled() || (!(l & lvt_masked) && ((l >> 8) & 7) == 7);
}

std::optional<uint8_t> LocalApic::deliverable() const {
    if (!irr_any_ || !(svr_ & svr_enabled) || !enabled())
        return std::nullopt;
    const int v = irr_.highest();
    if (v < 0)
        return std::nullopt;
    const uint32_t ppr = processor_priority();
    // A vector needs a strictly higher class: at priority 0x30, 0x3F waits and 0x41 passes. At
    // priority 0 the comparison is skipped.
    if (ppr && (uint32_t(v) & 0xF0) <= (ppr & 0xF0))
        return std::nullopt;
    return uint8_t(v);
}

void LocalApic::acknowledge(uint8_t vector) {
    irr_.clear(vector);
    isr_.set(vector);
    // Other vectors may still wait, so the flag is recomputed. The TMR bit stays for the EOI to
    // find.
    irr_any_ = irr_.highest() >= 0;
}

bool LocalApic::take_nmi() {
    const bool was = nmi_;
    nmi_ = false;
    return was;
}

std::optional<uint8_t> LocalApic::take_level_eoi() {
    auto v = level_eoi_;
    level_eoi_.reset();
    return v;
}

uint32_t LocalApic::read(uint32_t offset, uint64_t now) const {
    // Registers lie 16 bytes apart, so each 256-bit set spans eight slots: 0x210 reads IRR word 1,
    // vectors 32 to 63.
    offset &= 0xFF0;
    if (offset >= isr && offset < isr + 0x80)
        return isr_.w[(offset - isr) / 0x10];
    if (offset >= tmr && offset < tmr + 0x80)
        return tmr_.w[(offset - tmr) / 0x10];
    if (offset >= irr && offset < irr + 0x80)
        return irr_.w[(offset - irr) / 0x10];
    if (offset >= lvt_timer && offset <= lvt_error)
        return lvt_[lvt_index(offset)];
    switch (offset) {
    case id:
        return id_;
    case ver:
        return version;
    case tpr:
        return tpr_;
    case ppr:
        return processor_priority();
    case ldr:
        return ldr_;
    case dfr:
        return dfr_;
    case svr:
        return svr_;
    case esr:
        return esr_;
    case icr_low:
        return icr_low_;
    case icr_high:
        return icr_high_;
    case initial_count:
        return initial_;
    case current_count:
        return count_at(now);
    case divide:
        return divide_;
    default:
        return 0;
    }
}

void LocalApic::write(uint32_t offset, uint32_t value, uint64_t now) {
    offset &= 0xFF0;
    if (offset >= lvt_timer && offset <= lvt_error) {
        lvt_[lvt_index(offset)] = value;
        if (lvt_index(offset) == timer)
            schedule(now);
        return;
    }
    switch (offset) {
    case id:
        id_ = value & 0xFF000000;
        break;
    case tpr:
        tpr_ = value & 0xFF;
        break;
    case eoi: {
        // The value written is ignored: an EOI ends the highest vector in service, and with none
        // it does nothing.
        const int v = isr_.highest();
        if (v < 0)
            break;
        isr_.clear(unsigned(v));
        if (tmr_.test(unsigned(v))) {
            tmr_.clear(unsigned(v));
            level_eoi_ = uint8_t(v);
        }
        break;
    }
    case ldr:
        ldr_ = value & 0xFF000000;
        break;
    case dfr:
        dfr_ = value | 0x0FFFFFFF;
        break;
    case svr:
        svr_ = value & 0x3FF;
        break;
    case esr:
        esr_ = 0;
        break;
    case icr_high:
        icr_high_ = value & 0xFF000000;
        break;
    case icr_low:
        icr_low_ = value & ~icr_busy; // delivered at once
        // The destination comes from icr_high_ as it stands, so the high word must be written
        // first.
        sent_ = Icr::decode(value, icr_high_);
        break;
    case initial_count:
        initial_ = value;
        // Restarts the timer's origin before schedule() measures from it; a count of 0 stops the
        // timer.
        started_ = now;
        expired_ = 0;
        schedule(now);
        break;
    case divide:
        divide_ = value & 0xB;
        schedule(now);
        break;
    default:
        break; // read-only or reserved
    }
}

} // namespace hvsim
