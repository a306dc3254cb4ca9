// Loading the guest image from its Multiboot module into the guest block.
#pragma once

#include "types.h"

enum class hvk_elf_result { ok, not_i386_executable, does_not_fit };

// Loads the module [image, image + size) by its program headers into guest-physical
// memory at `block` (guest-physical p at block + p, `block_size` bytes), zero-filling each
// segment to p_memsz; entry: the ELF entry point. On a failure, line receives one log line.
hvk_elf_result hvk_elf_load(const uint8_t *image, uint32_t size, uint8_t *block,
                            uint32_t block_size, uint32_t *entry, char *line, size_t line_size);
