// Where hvkernel lies and the selectors of its descriptor table, for its C++ and its
// assembly (boot.S, traps.S) alike.
//
// The hypervisor's area: [HVK_AREA, 4 GiB) maps physical [0, 64 MiB), supervisor only, in
// every address space the hypervisor uses (hvkernel.ld places the kernel there).
//
// The descriptor table (tables.cpp) is laid out as the image's own (x86/descriptor.h):
// entry 1 the task-state segment and 2, 3 the flat ring-0 pair, as the support layer's x86
// helpers expect; both guest contexts run at ring 3 on the ring-3 pair, 4 and 5.
#pragma once

#include "constant.h"
#include "hv/hv.h"
#include "x86/descriptor.h"

#define HVK_AREA (HV_REFERENCE_MAXVADDR + 1) // 0xFC000000
#define HVK_AREA_SIZE KERNEL_U32(0x04000000)
#define HVK_STACK_SIZE 16384

#define HVK_TSS_SEL X86_TSS_SELECTOR
#define HVK_CODE_SEL X86_KERNEL_CS
#define HVK_DATA_SEL X86_KERNEL_DS
#define HVK_GUEST_CODE_SEL (X86_USER_CS | 3)
#define HVK_GUEST_DATA_SEL (X86_USER_DS | 3)
