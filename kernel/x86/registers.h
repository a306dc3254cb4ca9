// The bits of EFLAGS and of the control registers that the image, the suite, the reference
// hypervisors and the example hypervisor name. Assembly includes it for the constants.
#pragma once

#include "../constant.h"

#define X86_EFLAGS_FIXED KERNEL_U32(0x2) // bit 1 always reads 1
#define X86_EFLAGS_TF KERNEL_U32(0x100)
#define X86_EFLAGS_IF KERNEL_U32(0x200)
#define X86_EFLAGS_IOPL_SHIFT 12
#define X86_EFLAGS_IOPL_MASK KERNEL_U32(0x3000)
#define X86_EFLAGS_NT KERNEL_U32(0x4000)
#define X86_EFLAGS_RF KERNEL_U32(0x10000)
#define X86_EFLAGS_VM KERNEL_U32(0x20000)
// The arithmetic flags a program may set freely: CF PF AF ZF SF DF OF.
#define X86_EFLAGS_ARITHMETIC KERNEL_U32(0xCD5)

#define X86_CR0_PE KERNEL_U32(0x1)
#define X86_CR0_EM KERNEL_U32(0x4)
#define X86_CR0_TS KERNEL_U32(0x8)
#define X86_CR0_ET KERNEL_U32(0x10)
#define X86_CR0_WP KERNEL_U32(0x10000)
#define X86_CR0_PG KERNEL_U32(0x80000000)

#define X86_CR4_PSE KERNEL_U32(0x10)
#define X86_CR4_PGE KERNEL_U32(0x80)
#define X86_CR4_PCE KERNEL_U32(0x100)

#ifndef __ASSEMBLER__
#include <stdint.h>

// EFLAGS with the I/O privilege level `iopl` (0 to 3) and the given other bits.
constexpr uint32_t x86_eflags_iopl(uint32_t iopl) {
    return (iopl << X86_EFLAGS_IOPL_SHIFT) & X86_EFLAGS_IOPL_MASK;
}
static_assert(x86_eflags_iopl(3) == 0x3000 && x86_eflags_iopl(1) == 0x1000);
static_assert(X86_EFLAGS_ARITHMETIC == (0x1 | 0x4 | 0x10 | 0x40 | 0x80 | 0x400 | 0x800));
#endif // __ASSEMBLER__
