// The hypervisor's descriptor tables, task-state segment and timer.
#pragma once

// Loads the descriptor table (tss, ring-0 code and data, ring-3 code and data), the
// interrupt table (exceptions 0-19, IRQs at 0x20-0x2F, the hypercall gate 0xDE open to
// ring 3) and the task register.
void hvk_tables_init(void);
// The interrupt controllers with only IRQ 0 open, and the PIT at 100 Hz.
void hvk_timer_init(void);
