/*
 * Shares one emulation engine among several processors by swapping saved register contexts.
 * attach() comes first and keeps a pristine context; take_start_messages() then moves INIT and
 * STARTUP messages from the APICs into run states. next_runnable() finds a candidate, and a switch
 * asked for with request_switch() is carried out later by switch_if_requested(), while the engine
 * is not running.
 */
#include "hvsim/pc/processors.h"

#include <fmt/format.h>

#include <stdexcept>

#include "hvsim/engine/input_error.h"
#include "hvsim/engine/machine.h"
#include "hvsim/x86/x86_records.h"

namespace hvsim {
namespace {

void check(uc_err err, const char *what) {
    if (err != UC_ERR_OK)
        throw std::runtime_error(fmt::format("{}: {}", what, uc_strerror(err)));
}

// CR0 at power-on and after INIT: caching disabled (CD, NW), ET set, protection off.
constexpr uint32_t cr0_at_reset = 0x60000010;

} // namespace

Processors::Processors(unsigned count) {
    if (count < 1 || count > most)
        throw InputError(fmt::format("{} processors: the PC has 1 to {}", count, most));
    apics_.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        apics_.emplace_back(uint8_t(i));
    // All begin parked, and only the boot processor, index 0, is set running.
    cpus_.resize(count);
    cpus_[0].state = State::running;
}

Processors::~Processors() {
    for (Processor &p : cpus_)
        if (p.context)
            uc_context_free(p.context);
    if (reset_)
        uc_context_free(reset_);
}

void Processors::attach(uc_engine *uc) {
    uc_ = uc;
    if (count() == 1)
        return; // one processor: the engine's state is its own, nothing is saved
    // This must be taken before guest code runs, because enter_real_mode() starts each application
    // processor from it.
    check(uc_context_alloc(uc, &reset_), "uc_context_alloc");
    check(uc_context_save(uc, reset_), "uc_context_save");
    for (Processor &p : cpus_)
        check(uc_context_alloc(uc, &p.context), "uc_context_alloc");
}

bool Processors::take_start_messages() {
    bool reset = false;
    for (unsigned i = 0; i < count(); ++i) {
        LocalApic &apic = apics_[i];
        // INIT is handled before STARTUP, so when both are found in one pass the processor goes
        // straight on to starting.
        if (apic.take_init()) {
            if (i == 0) {
                // The boot processor's state is left alone; the caller learns of the reset from
                // the result.
                reset = true;
            } else {
                apic.init_reset();
                cpus_[i].state = State::wait_for_startup;
            }
        }
        if (auto vector = apic.take_startup();
            vector && cpus_[i].state == State::wait_for_startup) {
            cpus_[i].state = State::starting;
            cpus_[i].startup_vector = *vector;
        }
    }
    return reset;
}

void Processors::halt_current(bool interrupts) {
    cpus_[current_].state = State::halted;
    cpus_[current_].interrupts = interrupts;
}

bool Processors::runnable(unsigned i, bool pic_request) const {
    const Processor &p = cpus_[i];
    const LocalApic &apic = apics_[i];
    switch (p.state) {
    case State::running:
    case State::starting:
        return true;
    case State::halted:
        // An NMI wakes a halted processor even with interrupts disabled; the APIC and the 8259A
        // need IF set.
        return apic.nmi_pending() ||
               (p.interrupts && (apic.deliverable() || (pic_request && apic.passes_pic())));
    default:
        return false;
    }
}

std::optional<unsigned> Processors::next_runnable(bool pic_request) const {
    // Counting from 1 leaves out the current processor: with four processors and 2 running, the
    // order is 3, 0, 1.
    for (unsigned k = 1; k < count(); ++k) {
        const unsigned i = (current_ + k) % count();
        if (runnable(i, pic_request))
            return i;
    }
    return std::nullopt;
}

bool Processors::all_stopped() const {
    for (unsigned i = 0; i < count(); ++i)
        if (runnable(i, false))
            return false;
    return true;
}

void Processors::enter_real_mode(Machine &m, uint8_t vector) {
    // Restoring first gives registers not written below their values from attach(), and lets the
    // writes after it stand.
    check(uc_context_restore(uc_, reset_), "uc_context_restore");
    // Protection has to be off before the selectors are loaded, or they would be looked up in a
    // descriptor table.
    m.set_reg(UC_X86_REG_CR0, cr0_at_reset);
    m.set_reg(UC_X86_REG_CR3, 0);
    m.set_reg(UC_X86_REG_CR4, 0);
    m.set_reg(UC_X86_REG_EFLAGS, 0x2);
    for (int id : {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                   UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP})
        m.set_reg(id, 0);
    // With protection off a selector loads its base as selector << 4 and a 64 KiB limit.
    for (int id : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS, UC_X86_REG_SS})
        m.set_reg(id, 0);
    // Vector 0x08 gives CS 0x0800, so execution begins at physical address 0x8000.
    m.set_reg(UC_X86_REG_CS, uint32_t(vector) << 8);
    const uc_x86_mmr table{0, 0, 0xFFFF, 0};
    check(uc_reg_write(uc_, UC_X86_REG_GDTR, &table), "uc_reg_write");
    check(uc_reg_write(uc_, UC_X86_REG_IDTR, &table), "uc_reg_write");
    m.set_reg(UC_X86_REG_EIP, 0);
}

void Processors::switch_if_requested(Machine &m, uint64_t now) {
    if (!switch_to_)
        return;
    const unsigned next = *switch_to_;
    switch_to_.reset();
    // The turn is renewed even when the request names the processor already running.
    turn_end_ = now + quantum;
    if (next == current_)
        return;
    ++switches_;
    Processor &out = cpus_[current_];
    // Copied out because runnable() needs IF while the flags themselves lie in the saved context.
    out.interrupts = (m.reg(UC_X86_REG_EFLAGS) & x86::eflags_if) != 0;
    check(uc_context_save(uc_, out.context), "uc_context_save");
    current_ = next;
    Processor &in = cpus_[next];
    // A starting processor must not restore its own context, which before its first turn has been
    // allocated but never saved.
    if (in.state == State::starting) {
        enter_real_mode(m, in.startup_vector);
    } else {
        check(uc_context_restore(uc_, in.context), "uc_context_restore");
    }
    // This also ends a halt, since the saved state may have been halted when the processor was
    // chosen.
    in.state = State::running;
    // The engine's TLB holds the translations of the processor that left.
    m.flush_tlb();
}

} // namespace hvsim
