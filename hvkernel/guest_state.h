// The guest's state between traps, shared by the trap handling (guest.cpp) and the
// hypercalls (hypercall.cpp).
#pragma once

#include "hv/hv_rules.h"
#include "hvk.h"

struct guest_state {
    hvk_config config;
    bool user;
    uint32_t handler[256];
    bool has_handler[256];
    uint32_t trap_stack;
    uint32_t cr2; // what MOV r32, CR2 reads in the kernel context
    bool first_invalidation_seen, early_fault_done;
    uint32_t repeated_faults;
    // The first page fault delivered above maxvaddr, for the note at the end.
    bool fault_above_maxvaddr_seen;
    uint32_t fault_above_maxvaddr;
};
extern guest_state g;

// The flags a guest may choose for the user context: CF PF AF ZF SF DF OF, and IF.
constexpr uint32_t hvk_eflags_user_choice = 0x0CD5 | HVK_EFLAGS_IF;

bool bug(uint32_t b);
const char *context_name();
// Reads guest virtual memory as the current context's translation has it now, changing
// nothing; returns the bytes read.
size_t peek_bytes(uint32_t vaddr, uint8_t *out, size_t n);
// Ends the run at the event, blaming the instruction at `at`, in the rule book's words.
[[noreturn]] void stop_event(hv_stop how, const hv_event &e, uint32_t at);
// Switches the frame to a context: its translation rights, EIP, ESP and EFLAGS.
void enter_context(hvk_frame *f, bool user, uint32_t eip, uint32_t esp, uint32_t eflags);
// Hands the event to the guest's registered handler; false: none registered. fault: raised
// by the instruction at EIP (not a tick, a software interrupt or an injected event).
bool deliver(hvk_frame *f, const hv_event &e, bool fault);
// A timer tick (vector 0x20) to its handler, if any.
void deliver_tick(hvk_frame *f);
// The hypercall at the frame's INT 0xDE (hypercall.cpp).
void hvk_hypercall(hvk_frame *f);
