// Where examplehv lies and the selectors of its descriptor table, for main.cpp and boot.S
// alike.
//
// The kernel is loaded at EXH_PHYS (24 MiB, right above the guest's memory) and runs at
// EXH_AREA, above the highest guest address it hands over (examplehv.ld places it so).
//
// Selectors: ring 0 code and data, ring 1 code and stack, ring 3 code and data (also the
// data segment of both guest rings), the task-state segment.
#pragma once

#include "constant.h"

#define EXH_PHYS KERNEL_U32(0x1800000)
#define EXH_AREA KERNEL_U32(0xFC000000)
#define EXH_STACK_SIZE 16384

#define EXH_SEL_CODE0 0x08
#define EXH_SEL_DATA0 0x10
#define EXH_SEL_CODE1 0x19
#define EXH_SEL_STACK1 0x21
#define EXH_SEL_CODE3 0x2B
#define EXH_SEL_DATA3 0x33
#define EXH_SEL_TSS 0x38
