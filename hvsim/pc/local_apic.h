// One processor's local APIC (xAPIC, memory-mapped at 0xFEE00000). The boot processor's
// is as QEMU's firmware leaves it for a Multiboot kernel: software-enabled (SVR 0x1FF),
// LINT0 taking the 8259A pair's requests (ExtINT), LINT1 the NMI line, every other LVT
// entry masked. An application processor's is as an INIT leaves it: software-disabled
// (SVR 0xFF), every LVT entry masked; its ID is its index, and IA32_APIC_BASE lacks the
// BSP bit.
//
// Accepted interrupts wait in the IRR; the processor takes the highest whose priority class
// lies above the processor priority (the TPR or the class in service, whichever is
// higher), in preference to the 8259A pair, as QEMU orders them. A write of the ICR's low
// word sends a message (take_sent(); hvsim/pc/apic_bus.h carries it to its destinations)
// and the delivery-status bit always reads idle. The timer counts the bus clock,
// `bus_counts_per_instruction` counts an instruction: QEMU's 1 GHz against a processor of
// about 100 million instructions a second, the rate the 8254 assumes too.
#pragma once

#include <cstdint>
#include <optional>

namespace hvsim {

class LocalApic {
  public:
    static constexpr uint32_t mmio_base = 0xFEE00000, mmio_size = 0x1000;
    // IA32_APIC_BASE of the boot processor: the base, enabled (bit 11), BSP (bit 8).
    static constexpr uint64_t base_msr = 0xFEE00900;
    static constexpr uint64_t bus_counts_per_instruction = 10;
    static constexpr uint32_t version = 0x00050014; // six LVT entries, an integrated APIC

    // Register offsets in the page.
    enum Reg : uint32_t {
        id = 0x20,
        ver = 0x30,
        tpr = 0x80,
        apr = 0x90,
        ppr = 0xA0,
        eoi = 0xB0,
        ldr = 0xD0,
        dfr = 0xE0,
        svr = 0xF0,
        isr = 0x100,
        tmr = 0x180,
        irr = 0x200,
        esr = 0x280,
        icr_low = 0x300,
        icr_high = 0x310,
        lvt_timer = 0x320,
        lvt_thermal = 0x330,
        lvt_perf = 0x340,
        lvt_lint0 = 0x350,
        lvt_lint1 = 0x360,
        lvt_error = 0x370,
        initial_count = 0x380,
        current_count = 0x390,
        divide = 0x3E0,
    };
    static constexpr uint32_t lvt_masked = 1u << 16;
    static constexpr uint32_t lvt_periodic = 1u << 17;

    // The processor `id` (0 the boot processor) at power-on, as the firmware leaves it.
    explicit LocalApic(uint8_t id = 0);
    // An INIT: every register as at power-on for an application processor, except the ID
    // and IA32_APIC_BASE (the timer stops, requests and the in-service vectors are gone).
    void init_reset();

    // An interrupt message the ICR sends: its delivery mode (0 fixed, 1 lowest priority,
    // 4 NMI, 5 INIT, 6 STARTUP), vector, level and trigger bits, destination and shorthand
    // (0 the destination field, 1 self, 2 all including self, 3 all excluding self).
    struct Icr {
        unsigned mode = 0;
        uint8_t vector = 0;
        bool assert = true, level_triggered = false, logical = false;
        uint8_t destination = 0;
        unsigned shorthand = 0;
        static Icr decode(uint32_t low, uint32_t high);
    };
    // The message the last ICR write sent, once; nullopt when none is waiting.
    std::optional<Icr> take_sent() {
        auto s = sent_;
        sent_.reset();
        return s;
    }
    uint8_t apic_id() const { return uint8_t(id_ >> 24); }

    // IA32_APIC_BASE as the kernel reads and writes it. Clearing bit 11 disables the APIC
    // globally: it then accepts and delivers nothing, and the 8259A pair reaches the
    // processor directly. The page stays at 0xFEE00000 whatever base is written.
    uint64_t base() const { return base_; }
    // The BSP bit (8) says which processor this is and stays whatever is written, as QEMU keeps it.
    void set_base(uint64_t value) { base_ = (value & 0xFFFFF800u) | (base_ & 0x100); }
    bool enabled() const { return (base_ & 0x800) != 0; }

    // A 32-bit register at `offset` (other widths and unaligned offsets read the dword
    // that holds them, as the caller shifts). `now` is the instruction clock.
    uint32_t read(uint32_t offset, uint64_t now) const;
    void write(uint32_t offset, uint32_t value, uint64_t now);

    // An interrupt message for this APIC: fixed (into the IRR; `level` sets its TMR bit,
    // so that its EOI is broadcast) or NMI.
    void accept(uint8_t vector, bool level = false);
    void accept_nmi() { nmi_ = true; }
    // INIT and STARTUP messages for this processor, kept for the machine that starts it:
    // taken once each.
    void accept_init() { init_ = true; }
    void accept_startup(uint8_t vector) { startup_ = vector; }
    bool take_init() {
        const bool was = init_;
        init_ = false;
        return was;
    }
    std::optional<uint8_t> take_startup() {
        auto v = startup_;
        startup_.reset();
        return v;
    }
    // A message's destination names this APIC: physical (its ID, or 0xFF for all) or
    // logical (the flat or the cluster model of the DFR).
    bool addressed_by(uint8_t destination, bool logical) const;

    // LINT0 passes the 8259A pair's INTR: unmasked and ExtINT, or the APIC disabled.
    bool passes_pic() const;
    // The vector the processor would take now, by priority; nullopt when none.
    std::optional<uint8_t> deliverable() const;
    // The processor takes `vector` (from deliverable()): in service from now on.
    void acknowledge(uint8_t vector);
    // An NMI is waiting: true once, then cleared.
    bool take_nmi();
    bool has_request() const { return nmi_ || irr_any_; }
    bool nmi_pending() const { return nmi_; }
    // Of the last EOI: the vector when its TMR bit was set (a level-triggered interrupt
    // whose source waits for the EOI), then cleared.
    std::optional<uint8_t> take_level_eoi();

    // The timer's next expiry on the instruction clock; nullopt when stopped, masked or spent.
    std::optional<uint64_t> next_event() const { return next_; }
    // Brings the timer up to `now`: an expiry due by then is accepted.
    void advance(uint64_t now);

  private:
    struct Bits256 {
        uint32_t w[8] = {};
        bool test(unsigned v) const { return (w[v / 32] >> (v % 32)) & 1; }
        void set(unsigned v) { w[v / 32] |= 1u << (v % 32); }
        void clear(unsigned v) { w[v / 32] &= ~(1u << (v % 32)); }
        int highest() const; // -1 when empty
    };
    uint32_t processor_priority() const;
    unsigned divide_shift() const;
    uint64_t expiry(uint64_t k) const; // the k-th expiry (k from 1) after the start
    void schedule(uint64_t now);       // next_ from the timer's state, at or after `now`
    uint32_t count_at(uint64_t now) const;

    uint64_t base_ = base_msr;
    uint32_t id_ = 0, tpr_ = 0, ldr_ = 0, dfr_ = 0xFFFFFFFF, svr_ = 0x1FF, esr_ = 0;
    uint32_t icr_low_ = 0, icr_high_ = 0, divide_ = 0;
    uint32_t lvt_[6] = {lvt_masked, lvt_masked, lvt_masked, 0x8700, 0x8400, lvt_masked};
    Bits256 irr_, isr_, tmr_;
    bool irr_any_ = false, nmi_ = false, init_ = false;
    std::optional<uint8_t> startup_;
    std::optional<Icr> sent_;
    std::optional<uint8_t> level_eoi_;
    // The timer: the initial count, when it was written, expiries taken since.
    uint32_t initial_ = 0;
    uint64_t started_ = 0, expired_ = 0;
    std::optional<uint64_t> next_;
};

} // namespace hvsim
