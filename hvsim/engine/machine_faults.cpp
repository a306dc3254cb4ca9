// The faults the engine leaves out or gets wrong, raised as the processor raises them: an
// access through a null DS or ES (#GP(0) before it happens), RDPMC where CR4.PCE forbids it
// (#GP(0), not #UD), and a fault found in a hook, raised once the engine has stopped.
#include <fmt/format.h>

#include "hvsim/engine/machine_parts.h"
#include "hvsim/engine/quirks/exception_state.h"
#include "kernel/x86/vectors.h"

namespace hvsim {

namespace {

constexpr uint32_t cr4_pce = X86_CR4_PCE;

} // namespace

uint32_t Machine::trap_length(uint32_t vector) {
    uint8_t last = 0;
    if (!read_virt(code_linear(eip() - 1), &last, 1))
        return 2;
    return (vector == 3 && last == 0xCC) || (vector == 4 && last == 0xCE) ? 1 : 2;
}

// A null selector means nothing in real-address mode: DS and ES hold paragraphs there.
uint32_t Machine::null_data_segments() const {
    if ((reg(UC_X86_REG_CR0) & x86::cr0_pe) == 0)
        return 0;
    return ((reg(UC_X86_REG_DS) & 0xFFFC) == 0 ? 1u : 0u) |
           ((reg(UC_X86_REG_ES) & 0xFFFC) == 0 ? 2u : 0u);
}

void Machine::check_null_segments(bool loads, uint64_t ds_access, uint64_t es_access,
                                  uint32_t block) {
    if (segments_stale_) {
        segments_stale_ = false;
        null_segments_ = null_data_segments();
    }
    // The translator ends a block after a load of DS or ES, so both hold still within a
    // block; after this one they may not.
    if (loads)
        segments_stale_ = true;
    if (null_segments_ == 0)
        return;
    const uint64_t at = std::min((null_segments_ & 1) ? ds_access : ~0ull,
                                 (null_segments_ & 2) ? es_access : ~0ull);
    if (at == ~0ull)
        return;
    // A stop from a block hook comes before the block runs.
    if (at == block) {
        pending_fault_ = PendingFault{13, 0u, block};
        stop_requested_ = true;
        engine_ok(uc_emu_stop(uc_), "uc_emu_stop");
    } else if (null_access_at_ != at) {
        null_access_at_ = static_cast<uint32_t>(at);
        null_access_segments_ =
            null_segments_ & ((at == ds_access ? 1u : 0u) | (at == es_access ? 2u : 0u));
        stop_requested_ = true;
        engine_ok(uc_emu_stop(uc_), "uc_emu_stop");
    }
}

void Machine::fault_after_stop(uint32_t vector, std::optional<uint32_t> error_code) {
    pending_fault_ = PendingFault{vector, error_code, eip()};
    stop_requested_ = true;
    engine_ok(uc_emu_stop(uc_), "uc_emu_stop");
}

// The engine raises #UD for RDPMC whatever the state; a processor without CR4.PCE refuses
// it at CPL > 0 with #GP(0).
void Machine::refine_invalid_opcode(Interrupt &irq) {
    uint8_t insn[2] = {};
    if (irq.vector != 6 || irq.software || !read_virt(irq.instruction, insn, sizeof insn))
        return;
    const bool rdpmc = insn[0] == 0x0F && insn[1] == 0x33;
    if (rdpmc && cpl() != 0 && (reg(UC_X86_REG_CR4) & cr4_pce) == 0) {
        irq.vector = X86_VECTOR_GENERAL_PROTECTION;
        irq.error_code = 0;
    }
}

void Machine::deliver_fault(uint32_t vector, std::optional<uint32_t> error_code) {
    exceptions_->reset();
    Interrupt irq;
    irq.vector = vector;
    irq.error_code = error_code;
    irq.instruction = eip();
    refine_invalid_opcode(irq);
    if (!platform_->on_interrupt(*this, irq) && !ended()) {
        std::string what = irq.vector == X86_VECTOR_INVALID_OPCODE
                               ? std::string(x86_vector_name(X86_VECTOR_INVALID_OPCODE))
                               : fmt::format("unhandled exception {}", irq.vector);
        stop(EndReason::unhandled_fault,
             fmt::format("{} at {}: {}", what, describe(eip()), disassemble(eip())));
    }
}

} // namespace hvsim
