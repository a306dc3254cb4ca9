// The guest's context: what hvkernel keeps of the guest between traps (its configuration,
// which of its two contexts runs, its handlers and trap stack, the CR2 it reads), and the
// few operations on it that every trap and hypercall uses.
//
// Both contexts run at ring 3 on the flat ring-3 pair. The kernel context runs with IOPL 3,
// so its CLI, STI, PUSHF, POPF and port accesses work on the real flags and ports (its
// interrupt flag is the virtual one: a timer tick reaches it only while it is set), and
// every page it maps is reachable whatever its user bit. The user context, entered by
// hv_iret, runs with IOPL 0 and reaches only pages whose directory and table entries
// both carry the user bit.
#pragma once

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
};
extern guest_state g;

// The flags a guest may choose for the user context.
constexpr uint32_t hvk_eflags_user_choice = HV_IRET_EFLAGS_CHOICE;
static_assert(hvk_eflags_user_choice == 0xED5);

// Whether the run injects `b`.
bool bug(hv_bug b);
// Reads guest virtual memory as the current context's translation has it now, changing
// nothing; returns the bytes read.
size_t peek_bytes(uint32_t vaddr, uint8_t *out, size_t n);
// Switches the frame to a context: its translation rights, EIP, ESP and EFLAGS.
void enter_context(hvk_frame *f, bool user, uint32_t eip, uint32_t esp, uint32_t eflags);
// Prepares the guest's entry frame at the image's entry point and enters it.
[[noreturn]] void hvk_guest_enter(const hvk_config &config, uint32_t entry);
