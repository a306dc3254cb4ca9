// The hypercalls: INT HV_TRAP_VECTOR with EAX the operation and the argument words at ESP
// upwards, read through the guest's translation with the calling context's rights. The user
// context may call hv_exit and the unused operations; the calls that change the machine are
// the kernel context's. Each operation has a file of its own (hv_exit.cpp, ...); every
// unused operation answers -1.
#pragma once

#include "hv/hv_rules.h"
#include "hvk.h"
#include "verdict.h"

// The INT instruction ends at the frame's EIP.
constexpr uint32_t hvk_int_length = HV_TRAP_LENGTH;

// One call as hypercall.cpp has read it.
struct hvk_call {
    hvk_frame *f;
    const char *name; // the operation's name, for its diagnostics
    uint32_t a[5];    // the argument words, as many as the operation takes
};

// The call is refused: the run ends with the rule book's words for `what`.
[[noreturn]] inline void hvk_refuse(const hvk_call &c, hv_refusal what, uint32_t a = 0,
                                    uint32_t b = 0, uint32_t c_ = 0) {
    hvk_end_refusal(c.name, what, a, b, c_, c.f->eip - hvk_int_length);
}

void hvk_op_exit(hvk_call &c);
void hvk_op_iret(hvk_call &c);
void hvk_op_set_idt_entry(hvk_call &c);
void hvk_op_set_page_directory(hvk_call &c);
void hvk_op_invalidate_page(hvk_call &c);
