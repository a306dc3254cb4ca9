// KERNEL_U32(x): a constant with its unsigned suffix in C++ and without it in assembly,
// which has no such suffix. The headers that both C++ and assembly include write their
// numbers through it, so that each number is written once for both.
#pragma once

#ifdef __ASSEMBLER__
#define KERNEL_U32(x) x
#else
#define KERNEL_U32(x) x##u
#endif
