// The timer: the interrupt controllers with only IRQ 0 open, the PIT at 100 Hz, and the
// ticks it raises, which reach the guest on HV_TIMER_VECTOR while its interrupt flag is set.
#pragma once

#include "hvk.h"

void hvk_timer_init(void);
// An interrupt line's vector (X86_IRQ_BASE up) was raised while the guest ran.
void hvk_timer_interrupt(hvk_frame *f);
// A timer tick to the guest's handler, if it has one, whatever its interrupt flag.
void hvk_deliver_tick(hvk_frame *f);
