// The hypervisor's descriptor tables and task-state segment.
#pragma once

// Loads the descriptor table (tss, ring-0 code and data, ring-3 code and data), the
// interrupt table (the gates traps.S lists: exceptions 0-19, the interrupt lines, the
// hypercall gate open to ring 3) and the task register.
void hvk_tables_init(void);
