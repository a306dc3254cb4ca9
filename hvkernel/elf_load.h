// Loading the guest image from its Multiboot module into the guest block.
#pragma once

#include "types.h"

enum class hvk_elf_result { ok, not_i386_executable, does_not_fit };

// Loads the module [image, image + size) by its program headers into guest-physical
// memory at `block` (guest-physical p at block + p, `block_size` bytes), zero-filling each
// segment to p_memsz; prepare(p_paddr, p_memsz) is called before a segment is written (the
// block's frames are cleared on first use: guest_memory.h), and only once every segment
// has been checked. entry: the ELF entry point. On a failure, line receives one log line
// and nothing has been written.
hvk_elf_result hvk_elf_load(const uint8_t *image, uint32_t size, uint8_t *block,
                            uint32_t block_size, void (*prepare)(uint32_t phys, uint32_t bytes),
                            uint32_t *entry, char *line, size_t line_size);
