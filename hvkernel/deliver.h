// Events delivered to the guest: a handler registered by hv_set_idt_entry runs in the kernel
// context at its first instruction with interrupts disabled and nothing pushed, on
// hv_iret's trap stack when the event came from the user context, on the current stack
// otherwise. Without a handler the run ends in the rule book's words.
#pragma once

#include "hv/hv_rules.h"
#include "hvk.h"

// Hands the event to the guest's registered handler; false: none registered. fault: raised
// by the instruction at EIP (not a tick, a software interrupt or an injected event).
bool deliver(hvk_frame *f, const hv_event &e, bool fault);
// As deliver, and the run ends at `at` when the guest has no handler for the event.
void deliver_or_stop(hvk_frame *f, const hv_event &e, bool fault, uint32_t at);
// Ends the run at the event, blaming the instruction at `at`, in the rule book's words.
[[noreturn]] void stop_event(hv_stop how, const hv_event &e, uint32_t at);
