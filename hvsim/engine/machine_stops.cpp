// Where the run stops for the simulator protocol and the platform: at a marker (the
// simulator call), at a port instruction the engine would not show in order, and at a system
// instruction the platform emulates; and the sites armed anew when a block is seen.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "hvsim/engine/machine_parts.h"
#include "hvsim/engine/quirks/exception_state.h"
#include "kernel/x86/vectors.h"

namespace hvsim {

namespace {

constexpr uint32_t x86_cr4_tsd = 1u << 2;

} // namespace

// The engine stopped at a marker site. Only the marker that is there now is taken: a site
// whose bytes changed is disarmed and its instruction runs (an unreadable one faults as
// the processor makes it).
void Machine::marker_stop(uint32_t address) {
    uint8_t bytes[2];
    if (read_virt(address, bytes, 2) && bytes[0] == MarkerSites::byte0 &&
        bytes[1] == MarkerSites::byte1) {
        take_marker(address);
        return;
    }
    // The block that ended here and any block starting here were translated with the exit.
    // (Not across the page boundary: the page before may not be mapped, and a walk that
    // faults there would change CR2.)
    markers_.disarm(address);
    if (address & 0xFFF)
        arm_new_sites(address - 1, 3);
    else
        arm_new_sites(address, 2);
}

// One IN or OUT as the platform answers it; the value an IN reads.
uint32_t Machine::port_access(uint16_t port, unsigned size, bool out, uint32_t value) {
    uint32_t all_ones = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    PortAccess a{port, uint8_t(size), out ? value : all_ones, out};
    const bool kept = platform_->on_port(*this, a);
    deadline_changed(); // a device may have been programmed
    if (kept)
        records_.port(a);
    return a.value;
}

// The engine stopped before an IN or OUT (or INS or OUTS, where the platform checks them)
// armed at CPL > IOPL: #GP(0) there when the platform refuses the port (at CPL > IOPL still:
// code translated at another level may stop here too), else IN or OUT done here (the engine
// would stop at it again) and INS or OUTS left to the engine.
void Machine::port_stop(uint32_t address) {
    uint8_t b[16] = {};
    read_virt(address, b, sizeof b);
    if (b[0] == 0x0F) {
        auto sys = system_sites_.find(address);
        if (sys != system_sites_.end())
            system_stop(address, sys->second);
        return;
    }
    const PortOpcode p = port_opcode(b, sizeof b - 1);
    const bool wide16 = p.wide16;
    const uint8_t *op = b + p.prefixes;
    const bool imm = p.is_port && *op < 0xE8;
    const bool out = (*op & 2) != 0;
    const unsigned size = (*op & 1) ? (wide16 ? 2 : 4) : 1;
    const uint16_t port = imm ? op[1] : uint16_t(reg(UC_X86_REG_EDX));
    const uint32_t length = p.prefixes + (imm ? 2 : 1);
    const bool checked = cpl() > ((reg(UC_X86_REG_EFLAGS) >> 12) & 3);
    if (checked && !platform_->io_permitted(*this, port, size)) {
        exceptions_->reset();
        Interrupt irq;
        irq.vector = X86_VECTOR_GENERAL_PROTECTION;
        irq.error_code = 0;
        if (!platform_->on_interrupt(*this, irq) && !ended())
            stop(EndReason::unhandled_fault,
                 fmt::format("port 0x{:x} refused at {}", port, describe(address)));
        return;
    }
    if (p.is_string) {
        // Permitted: the engine runs it (memory, REP and DF as the processor has them).
        string_port_passed_ = address;
        return;
    }
    ++instructions_;
    const uint32_t eax = reg(UC_X86_REG_EAX);
    const uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    if (out) {
        port_access(port, size, true, eax & mask);
    } else {
        uint32_t v = port_access(port, size, false, 0);
        set_reg(UC_X86_REG_EAX, (eax & ~mask) | (v & mask));
    }
    set_reg(UC_X86_REG_EIP, address + length);
}

void Machine::system_stop(uint32_t address, const SystemInstruction &insn) {
    const unsigned cpl = this->cpl();
    const bool timestamp =
        insn.kind == SystemInstruction::rdtsc || insn.kind == SystemInstruction::rdtscp;
    if (cpl > 0 && (!timestamp || (reg(UC_X86_REG_CR4) & x86_cr4_tsd))) {
        exceptions_->reset();
        Interrupt irq;
        irq.vector = X86_VECTOR_GENERAL_PROTECTION;
        irq.error_code = 0;
        irq.instruction = address;
        if (!platform_->on_interrupt(*this, irq) && !ended())
            stop(EndReason::unhandled_fault,
                 fmt::format("a system instruction refused at {}", describe(address)));
        return;
    }
    ++instructions_;
    platform_->on_system_instruction(*this, insn);
}

// Gives the engine the current sites and drops the translations of [address, +size), so
// that the code there is translated again with them. The drop walks the page tables at
// the address; a fault there would leave the engine's nesting state behind.
void Machine::arm_new_sites(uint64_t address, uint32_t size) {
    uc_check(markers_.commit(uc_), "uc_ctl_set_exits");
    if (!engine_ok(uc_ctl_remove_cache(uc_, address, address + std::max<uint32_t>(size, 1)),
                   "uc_ctl_remove_cache"))
        return;
    exceptions_->reset();
    ++retranslations_;
}

// The marker at `address` is the instruction about to run: the simulator operation EBX
// names, then EIP after it (XCHG EBX,EBX itself changes nothing).
void Machine::take_marker(uint32_t address) {
    ++instructions_;
    set_reg(UC_X86_REG_EIP, address + 2);
    check_clock(address);
    call_simulator(address);
}

// The simulator operation of the marker at `address`, EIP as it is.
void Machine::call_simulator(uint32_t address) {
    uint32_t ebx = reg(UC_X86_REG_EBX);
    if (ebx - marker_base >= SIM_CALL_OPERATIONS)
        return; // a plain XCHG EBX, EBX: no call
    SimOp op{ebx - marker_base, reg(UC_X86_REG_ECX),   reg(UC_X86_REG_EDX),
             address,           records_.port_count(), std::nullopt};
    platform_->answer_simulator_call(*this, op);
    platform_->on_simulator_call(*this, op);
    deadline_changed();
    // Recorded with its text, which counts against the record's bytes.
    records_.sim_op(std::move(op));
}

} // namespace hvsim
