// The Multiboot header's magic and the loader's answer, for the kernels' headers in
// assembly (the image, hvkernel, examplehv) and for the C++ that checks the answer.
#pragma once

#include "../constant.h"

#define MULTIBOOT_HEADER_MAGIC KERNEL_U32(0x1BADB002)
#define MULTIBOOT_BOOTLOADER_MAGIC KERNEL_U32(0x2BADB002) // EAX at the kernel's entry
