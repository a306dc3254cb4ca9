// The PC's devices a host boot's kernel programs: the 8259A interrupt controller pair, the
// 8254 timer's channel 0 on IRQ 0, COM1's transmitter, the 0xE9 debug port and QEMU's
// isa-debug-exit. Time is the
// processor's instruction count, so a run is the same every time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/x86/pc_ports.h"

namespace hvsim {

// One 8259A: initialisation words, the mask, request and in-service registers,
// fully nested priority (IRQ 0 highest), non-specific and specific EOI, OCW3 reads.
class Pic8259 {
  public:
    void write(bool command_port, uint8_t value);
    uint8_t read(bool command_port) const;
    void raise(unsigned irq) { irr_ |= uint8_t(1u << irq); } // edge-triggered
    // The request the processor would take now, by priority; nullopt when none.
    std::optional<unsigned> pending() const;
    // The processor takes `irq`: in service from now on; returns its vector.
    uint8_t acknowledge(unsigned irq);
    uint8_t vector_base() const { return base_; }

  private:
    uint8_t imr_ = 0xFF, irr_ = 0, isr_ = 0, base_ = 0;
    int icw_step_ = 0; // 0: ready; 2..4: the next initialisation word expected
    bool icw4_ = false, read_isr_ = false, auto_eoi_ = false;
};

// The master on ports 0x20/0x21 (vectors base..base+7), the slave on 0xA0/0xA1 cascaded on
// the master's IRQ 2.
class PicPair {
  public:
    void raise(unsigned irq) {
        irq < 8 ? master.raise(irq) : (slave.raise(irq - 8), master.raise(2));
    }
    // The vector the processor takes now, acknowledged; nullopt when none is requested.
    std::optional<uint8_t> take();
    bool has_pending() const { return master.pending().has_value(); }
    Pic8259 master, slave;
};

// What every counter of the 8254 shares: the access and mode of its control word, its
// reload value written a byte or two at a time, the latch command and the byte sequence of
// a read. What the counter then does with its count is the channel's own.
class PitCounterBytes {
  public:
    uint8_t mode() const { return mode_; }
    uint16_t reload() const { return reload_; }
    // A control word for this counter that is not a latch command: its access and mode.
    void program(uint8_t value);
    // The latch command: reads give `count` until it has been read whole.
    void latch(uint16_t count);
    // One byte written to the counter; true once the reload value is complete.
    bool write(uint8_t value);
    // The next byte a read gives of `count`, or of the latched count.
    uint8_t read(uint16_t count);

  private:
    uint8_t mode_ = 0, access_ = 3, pending_low_ = 0;
    uint16_t reload_ = 0, latched_ = 0;
    bool low_next_ = true, read_low_next_ = true, latch_ = false;
};

// Channel 0 of the 8254 in modes 0 (one shot), 2 and 3 (periodic); its output is IRQ 0.
class Pit8254 {
  public:
    // The input clock as instructions: 84 instructions a count, a processor of about
    // 100 million instructions a second against the 1.193182 MHz input.
    static constexpr uint64_t instructions_per_count = 84;
    void write(uint16_t port, uint8_t value, uint64_t now);
    uint8_t read(uint16_t port, uint64_t now);
    // When IRQ 0 next rises (an instruction count), nullopt when the channel is stopped.
    std::optional<uint64_t> next_tick() const { return next_; }
    // The tick at next_tick() happened: the next one, by the mode.
    void ticked();

  private:
    uint64_t period() const {
        return uint64_t(bytes_.reload() ? bytes_.reload() : 65536) * instructions_per_count;
    }
    uint16_t count_at(uint64_t now) const;
    PitCounterBytes bytes_;
    std::optional<uint64_t> next_, started_;
};

// COM1 as a 16550A with nothing attached, and the 0xE9 debug port: what the kernel writes
// there is the run's serial output. The transmitter is always ready; IER, LCR, MCR and the
// scratch register read back, IIR reports the transmitter-empty interrupt while IER
// enables it (until IIR is read or the next byte is written) and the FIFO state, MSR the
// modem lines of a connected peer (CTS, DSR, DCD) or, in loopback, MCR's own lines. The
// UART raises no IRQ 4.
class SerialOut {
  public:
    static constexpr uint16_t com1 = 0x3F8, debug_port = 0xE9;
    // True when the port is one of these; `value` is what an IN reads.
    bool access(uint16_t port, bool out, uint32_t &value);
    const std::string &text() const { return text_; }
    // Each line as it is completed, its line feed included, so that the program shows the
    // output as it arrives; unsent() is what follows the last line feed. Must not throw.
    void set_line_sink(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }
    std::string_view unsent() const { return std::string_view(text_).substr(sent_); }

  private:
    void put(char c);
    std::string text_;
    size_t sent_ = 0; // bytes of text_ handed to the sink
    std::function<void(std::string_view)> sink_;
    uint8_t lcr_ = 0, ier_ = 0, mcr_ = 0, scratch_ = 0, fcr_ = 0;
    uint8_t divisor_low_ = 0x0C, divisor_high_ = 0; // 9600 baud
    bool thr_interrupt_ = false;                    // transmitter empty, not yet reported
};

// QEMU's isa-debug-exit as `-device isa-debug-exit,iobase=0xf4,iosize=0x04` wires it: a
// write of any width to ports 0xF4-0xF7 ends the machine, and QEMU's process exits with
// (value << 1) | 1, of which the system keeps the low byte. Reads answer nothing.
struct DebugExit {
    static constexpr uint16_t base = QEMU_DEBUG_EXIT, size = 4;
    static constexpr bool claims(uint16_t port) { return port >= base && port < base + size; }
    // The exit status of QEMU's process after a write of `value`.
    static constexpr int qemu_status(uint32_t value) {
        return int(((uint64_t(value) << 1) | 1) & 0xFF);
    }
};
static_assert(DebugExit::qemu_status(0) == 1 && DebugExit::qemu_status(1) == 3);
static_assert(DebugExit::qemu_status(0x7F) == 0xFF && DebugExit::qemu_status(0xFF) == 0xFF);

} // namespace hvsim
