// Types and constants that the whole support tree shares.
#pragma once

// Assembly includes the support tree's headers too, for the constants they define: the
// C++ parts of each header stand behind __ASSEMBLER__, and KERNEL_U32 (constant.h) gives a
// constant its unsigned suffix in C++ only.
#include "constant.h"
#include "x86/paging.h"

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

// Addresses and sizes are 32-bit unsigned words; kernel virtual addresses equal
// physical addresses.
typedef uint32_t vm_offset_t;
#endif

// Plain int constants on purpose: the frame-count check compares them with a signed
// frame count, and that comparison must stay signed.
#define PAGE_SIZE X86_PAGE_SIZE
#define USER_MEM_START 0x1000000 // 16 MiB: the pool never hands out memory above this
#define LOWER_MEM_END 0x100000   // 1 MiB: where the image is loaded
