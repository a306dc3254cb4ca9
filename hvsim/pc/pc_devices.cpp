/*
 * Turns guest port reads and writes into register state for the interrupt controllers, the timer's
 * channel 0 and the serial port. An interrupt is latched as a request, filtered by mask and
 * priority, and becomes a vector when PicPair::take() acknowledges it. The timer holds no running
 * counter: it remembers when the reload value was completed and derives the count and the next
 * tick from the `now` its caller passes. PitCounterBytes handles the byte order of counter
 * accesses. Serial bytes gather in one string, of which completed lines go to the sink.
 */
#include "hvsim/pc/pc_devices.h"

namespace hvsim {

// ---- 8259A

void Pic8259::write(bool command_port, uint8_t value) {
    if (command_port) {
        if (value & 0x10) { // ICW1: start again
            // From here data-port writes are taken as initialisation words instead of masks. For
            // example 0x11 here, then 0x20, 0x04 and 0x01 on the data port, step through 2, 3, 4
            // and 0 and leave the vector base at 0x20.
            icw_step_ = 2;
            icw4_ = (value & 1) != 0;
            // The mask is cleared too, so every line is open until the next OCW1, unlike the
            // all-masked state at construction.
            imr_ = 0, isr_ = 0, irr_ = 0, read_isr_ = false;
        } else if ((value & 0x18) == 0x08) { // OCW3
            // Bit 1 marks the register selection as meant: 0x0B selects in-service, 0x0A requests,
            // and without the bit the earlier choice stays.
            if (value & 2)
                read_isr_ = (value & 1) != 0;
        } else if ((value & 0x18) == 0) { // OCW2
            const unsigned op = value >> 5;
            if (op == 1 && isr_) { // non-specific EOI: the highest in service
                // The lowest set bit has the highest priority, so with IRQs 0 and 3 in service
                // (0x09) only IRQ 0 ends and 0x08 remains.
                for (unsigned i = 0; i < 8; ++i)
                    if (isr_ & (1u << i)) {
                        isr_ &= uint8_t(~(1u << i));
                        break;
                    }
            } else if (op == 3) { // specific EOI
                isr_ &= uint8_t(~(1u << (value & 7)));
            }
        }
        return;
    }
    switch (icw_step_) {
    case 2:
        // The low three bits are dropped because acknowledge() adds the IRQ number there.
        base_ = value & 0xF8;
        icw_step_ = 3;
        break;
    case 3:
        // The value of ICW3 is not kept, since PicPair fixes the cascade on IRQ 2.
        icw_step_ = icw4_ ? 4 : 0;
        break;
    case 4:
        auto_eoi_ = (value & 2) != 0;
        icw_step_ = 0;
        break;
    default:
        imr_ = value; // OCW1
    }
}

uint8_t Pic8259::read(bool command_port) const {
    if (!command_port)
        return imr_;
    return read_isr_ ? isr_ : irr_;
}

std::optional<unsigned> Pic8259::pending() const {
    // A masked request stays in irr_ and can be delivered once its mask bit is cleared.
    const uint8_t requests = irr_ & uint8_t(~imr_);
    if (!requests)
        return std::nullopt;
    for (unsigned i = 0; i < 8; ++i) {
        // Testing in-service before the request at each level also holds back a second request of
        // the same IRQ. With IRQ 1 in service, IRQ 0 still gets through but IRQs 1 and 2 wait for
        // the EOI.
        if (isr_ & (1u << i))
            return std::nullopt; // one of higher or equal priority is in service
        if (requests & (1u << i))
            return i;
    }
    return std::nullopt;
}

uint8_t Pic8259::acknowledge(unsigned irq) {
    irr_ &= uint8_t(~(1u << irq));
    // With automatic EOI nothing enters service, so the next request is not held back.
    if (!auto_eoi_)
        isr_ |= uint8_t(1u << irq);
    return uint8_t(base_ + irq);
}

std::optional<uint8_t> PicPair::take() {
    auto irq = master.pending();
    if (!irq)
        return std::nullopt;
    if (*irq == 2) {
        auto from_slave = slave.pending();
        master.acknowledge(2);
        if (!from_slave)
            return uint8_t(master.vector_base() + 7); // spurious, as the slave answers
        return slave.acknowledge(*from_slave);
    }
    return master.acknowledge(*irq);
}

// ---- 8254 counters

void PitCounterBytes::program(uint8_t value) {
    access_ = (value >> 4) & 3;
    mode_ = (value >> 1) & 7;
    // Modes 6 and 7 are the 8254's other encodings of 2 and 3.
    if (mode_ > 5)
        mode_ -= 4;
    // A new control word restarts both byte sequences, so a low byte written without its high byte
    // is forgotten.
    low_next_ = read_low_next_ = true;
}

void PitCounterBytes::latch(uint16_t count) {
    latched_ = count;
    latch_ = true;
}

bool PitCounterBytes::write(uint8_t value) {
    // The low byte waits aside so that reload_ never holds half of a new value. Writing 0x9B and
    // then 0x2E sets 0x2E9B at the second write.
    if (access_ == 3 && low_next_) {
        pending_low_ = value;
        low_next_ = false;
        return false;
    }
    if (access_ == 3)
        reload_ = uint16_t(pending_low_ | value << 8), low_next_ = true;
    else if (access_ == 1)
        reload_ = value;
    else
        reload_ = uint16_t(value << 8);
    return true;
}

uint8_t PitCounterBytes::read(uint16_t count) {
    const uint16_t v = latch_ ? latched_ : count;
    uint8_t out;
    if (access_ == 3) {
        out = read_low_next_ ? uint8_t(v) : uint8_t(v >> 8);
        // The latch must outlast the low byte, or the two halves would come from different counts.
        if (!read_low_next_)
            latch_ = false;
        read_low_next_ = !read_low_next_;
    } else {
        out = access_ == 1 ? uint8_t(v) : uint8_t(v >> 8);
        latch_ = false;
    }
    return out;
}

// ---- 8254 channel 0

void Pit8254::write(uint16_t port, uint8_t value, uint64_t now) {
    if (port == 0x43) {
        if ((value >> 6) != 0)
            return;                    // other channels: not wired to anything here
        if (((value >> 4) & 3) == 0) { // counter latch
            bytes_.latch(count_at(now));
            return;
        }
        bytes_.program(value);
        // No tick is due until a complete reload value has been written.
        next_.reset();
        return;
    }
    if (port != 0x40 || !bytes_.write(value))
        return;
    // Completing a reload value restarts the count and the tick from the same moment.
    started_ = now;
    next_ = now + period();
}

uint16_t Pit8254::count_at(uint64_t now) const {
    if (!started_)
        return bytes_.reload();
    const uint64_t counts = (now - *started_) / instructions_per_count;
    const uint64_t full = bytes_.reload() ? bytes_.reload() : 65536;
    // The count runs from the full value down to 1 and reloads. With a reload of 100, 250 elapsed
    // counts read as 50; a full count of 65536 reads as 0.
    return uint16_t(full - counts % full);
}

uint8_t Pit8254::read(uint16_t port, uint64_t now) {
    if (port != 0x40)
        return 0xFF;
    return bytes_.read(count_at(now));
}

void Pit8254::ticked() {
    if (!next_)
        return;
    // Periodic ticks are spaced from the previous due time, not from when it was handled, so
    // delays do not add up.
    if (bytes_.mode() == 2 || bytes_.mode() == 3)
        next_ = *next_ + period();
    else
        next_.reset();
}

// ---- serial output

void SerialOut::put(char c) {
    text_ += c;
    if (c == '\n' && sink_) {
        // The view points into text_, which may move when it grows, so it holds only during the
        // call. Without a sink sent_ does not advance, and a sink set later gets the whole backlog
        // with its first line.
        sink_(std::string_view(text_).substr(sent_));
        sent_ = text_.size();
    }
}

bool SerialOut::access(uint16_t port, bool out, uint32_t &value) {
    if (port == debug_port) {
        if (out)
            put(char(value & 0xFF));
        else
            value = debug_port; // the port reads its own number, as Bochs and QEMU answer
        return true;
    }
    if (port < com1 || port > com1 + 7)
        return false;
    const unsigned reg = port - com1;
    // While LCR bit 7 is set, registers 0 and 1 are the baud divisor, so such writes neither print
    // nor change IER.
    const bool dlab = (lcr_ & 0x80) != 0;
    const uint8_t byte = uint8_t(value);
    if (out) {
        switch (reg) {
        case 0:
            if (dlab) {
                divisor_low_ = byte;
            } else {
                put(char(byte));
                thr_interrupt_ = true; // sent at once: the holding register is empty again
            }
            break;
        case 1:
            if (dlab) {
                divisor_high_ = byte;
            } else {
                // Enabling the transmitter interrupt with the register empty raises it.
                if ((byte & 2) && !(ier_ & 2))
                    thr_interrupt_ = true;
                ier_ = byte & 0x0F;
            }
            break;
        case 2:
            // The two FIFO reset bits are dropped, since on a 16550 they clear themselves.
            fcr_ = byte & 0xC9;
            break;
        case 3:
            lcr_ = byte;
            break;
        case 4:
            mcr_ = byte & 0x1F;
            break;
        case 7:
            scratch_ = byte;
            break;
        default:
            break; // LSR and MSR are read-only
        }
        return true;
    }
    const uint8_t fifo = (fcr_ & 1) ? 0xC0 : 0;
    switch (reg) {
    case 0:
        value = dlab ? divisor_low_ : 0; // nothing is ever received
        break;
    case 1:
        value = dlab ? divisor_high_ : ier_;
        break;
    case 2:
        // Reading IIR clears the interrupt only when it is reported; while IER masks it, it stays
        // pending.
        if ((ier_ & 2) && thr_interrupt_) {
            value = fifo | 0x02;
            thr_interrupt_ = false;
        } else {
            value = fifo | 0x01; // no interrupt pending
        }
        break;
    case 3:
        value = lcr_;
        break;
    case 4:
        value = mcr_;
        break;
    case 5:
        value = 0x60; // transmitter holding register and shift register empty
        break;
    case 6:
        // For example MCR 0x1A, loopback with RTS and OUT2, reads back as 0x90: CTS and DCD.
        if (mcr_ & 0x10) // loopback: RTS to CTS, DTR to DSR, OUT1 to RI, OUT2 to DCD
            value = uint8_t((mcr_ & 2) << 3 | (mcr_ & 1) << 5 | (mcr_ & 4) << 4 | (mcr_ & 8) << 4);
        else
            value = 0xB0;
        break;
    default:
        value = scratch_;
    }
    return true;
}

} // namespace hvsim
