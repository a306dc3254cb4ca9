// The PC's processors on the one engine. Each keeps its own engine context (every register
// the engine holds: the general registers, the segment registers with their hidden parts,
// the control and debug registers, the descriptor-table registers, the MSRs, the FPU and
// SSE state, the exception in flight), its local APIC, its time-stamp counter offset and its
// run state; one of them is the engine's at a time.
//
// A switch saves the engine's state into the processor leaving, restores the one coming
// and empties the engine's TLB, whose entries are the leaving processor's translations
// (its jump cache goes with it; translated code is kept, keyed by physical address and
// mode). Switches happen only between two runs of the engine (Platform::before_run), where
// the engine's flags are whole. The processor running takes turns of `quantum` on the
// instruction clock while another can run, and gives up its turn at a halt.
//
// An application processor begins as QEMU's firmware leaves it, parked: an INIT makes it
// wait for STARTUP, the first STARTUP after that starts it in real mode at CS = vector << 8
// (base vector << 12), IP = 0, and a STARTUP to a processor that runs is ignored. An INIT
// to the boot processor resets the machine.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hvsim/pc/local_apic.h"

namespace hvsim {

class Machine;

class Processors {
  public:
    // QEMU's `pc` machine takes 255, the most that xAPIC physical IDs (0xFF is the
    // broadcast) can name.
    static constexpr unsigned most = 255;
    // Instruction-clock time a processor runs before the next one that can run takes over.
    static constexpr uint64_t quantum = 10000;

    enum class State {
        parked,           // an application processor in the firmware: waits for INIT
        wait_for_startup, // after INIT
        starting,         // a STARTUP came: enters real mode at its next turn
        running,
        halted, // HLT, or a jump to itself: waits for an interrupt
    };

    explicit Processors(unsigned count = 1);
    ~Processors();
    Processors(const Processors &) = delete;
    Processors &operator=(const Processors &) = delete;

    unsigned count() const { return unsigned(apics_.size()); }
    unsigned current() const { return current_; }
    LocalApic &apic() { return apics_[current_]; }
    const LocalApic &apic() const { return apics_[current_]; }
    std::span<LocalApic> apics() { return apics_; }
    const LocalApic &apic(unsigned i) const { return apics_[i]; }
    State state(unsigned i) const { return cpus_[i].state; }
    // The time-stamp counter less the instruction clock, of the processor running.
    uint64_t &tsc_offset() { return cpus_[current_].tsc_offset; }

    // Before the first run: the engine whose state the processors share, as it is after
    // it was opened (an application processor's start begins from it).
    void attach(uc_engine *uc);

    // After messages reached the APICs: INIT and STARTUP taken into the run states. True
    // when an INIT reached the boot processor (the machine resets).
    bool take_start_messages();

    // The processor running halts (HLT, or a jump to itself with `interrupts` its IF).
    void halt_current(bool interrupts);
    // The processor running takes an interrupt from its halt.
    void wake_current() { cpus_[current_].state = State::running; }
    // A processor other than the one running that can run now: the next in turn after it.
    // `pic_request`: the 8259A pair has a request (for an APIC that passes it).
    std::optional<unsigned> next_runnable(bool pic_request) const;
    // Each processor is halted or waiting with nothing to wake it but time.
    bool all_stopped() const;

    // The instruction-clock time at which the turn of the processor running ends.
    uint64_t turn_end() const { return turn_end_; }
    // Asks for a switch to `next` at the next start of the engine.
    void request_switch(unsigned next) { switch_to_ = next; }
    bool switch_requested() const { return switch_to_.has_value(); }
    // Between two runs of the engine: carries out a requested switch; `now` is the clock.
    void switch_if_requested(Machine &m, uint64_t now);
    // Switches carried out so far.
    uint64_t switches() const { return switches_; }

  private:
    struct Processor {
        State state = State::parked;
        bool interrupts = false; // IF, while not running
        uint64_t tsc_offset = 0;
        uint8_t startup_vector = 0;
        uc_context *context = nullptr;
    };
    bool runnable(unsigned i, bool pic_request) const;
    void enter_real_mode(Machine &m, uint8_t vector);

    std::vector<LocalApic> apics_;
    std::vector<Processor> cpus_;
    unsigned current_ = 0;
    std::optional<unsigned> switch_to_;
    uint64_t turn_end_ = quantum;
    uc_engine *uc_ = nullptr;
    uc_context *reset_ = nullptr; // the engine as it was opened
    uint64_t switches_ = 0;
};

} // namespace hvsim
