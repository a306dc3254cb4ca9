// A general protection fault from a guest context (trap.h).
#include "context.h"
#include "deliver.h"
#include "trap.h"

namespace {

// MOV r32, CR2 (0F 20 /r, register operand) in the kernel context: the address of the last
// page fault delivered. The only privileged instruction emulated.
bool emulate(hvk_frame *f) {
    uint8_t insn[hv_mov_cr2_length];
    if (g.user)
        return false;
    const int reg = hv_mov_cr2_register(insn, peek_bytes(f->eip, insn, sizeof insn));
    if (reg < 0)
        return false;
    uint32_t *regs[8] = {&f->eax, &f->ecx, &f->edx, &f->ebx, &f->esp, &f->ebp, &f->esi, &f->edi};
    *regs[reg] = bug(hv_bug::wrong_cr2) ? 0 : g.cr2;
    f->eip += hv_mov_cr2_length;
    return true;
}

// The error code of a fault through a gate of the interrupt table: bit 1 set, the vector
// from bit 3 up.
constexpr uint32_t error_code_idt = 2, error_code_index_shift = 3;

} // namespace

void hvk_general_protection(hvk_frame *f) {
    uint8_t bytes[15];
    const size_t got = peek_bytes(f->eip, bytes, sizeof bytes);
    // INT3, INTO or INT n through a gate closed to ring 3: the error code names the gate,
    // and EIP is still at the instruction, which the diagnostic blames. The event is the
    // software interrupt itself; its handler, if any, gets it.
    const hv_insn insn = hv_insn_decode(bytes, got, nullptr);
    if ((f->error_code & error_code_idt) && insn.kind == hv_insn_kind::software_interrupt &&
        insn.vector == f->error_code >> error_code_index_shift) {
        hv_event e;
        e.vector = insn.vector;
        e.software = true;
        const uint32_t at = f->eip;
        f->eip += insn.length;
        deliver_or_stop(f, e, false, at);
        return;
    }
    if (emulate(f))
        return;
    hv_event e;
    e.vector = X86_VECTOR_GENERAL_PROTECTION;
    e.has_error_code = true;
    e.error_code = f->error_code;
    if (hv_is_privileged(bytes, got))
        stop_event(hv_stop::privileged, e, f->eip);
    deliver_or_stop(f, e, true, f->eip);
}
