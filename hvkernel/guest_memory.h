// The guest block: guest-physical memory, cleared a frame at a time when the hypervisor
// first reaches the frame (a shadow fill, a table walk, the image's load) instead of all
// of it at start-up. The guest sees every frame zero until something writes it, as if
// the whole block had been cleared; a run touches only the frames it uses (the paging
// test about 2,000 of 8,192), so the set-up costs as little on QEMU or hardware as on
// hvsim.
#pragma once

#include "types.h"

void guest_memory_init(uint8_t *block, uint32_t size);
// Makes [phys, phys + bytes) of the block ready to read: every frame of it not reached
// before is cleared first. The range lies inside the block.
void guest_memory_prepare(uint32_t phys, uint32_t bytes);
// The frame of `phys`, ready to read.
inline void guest_memory_prepare_frame(uint32_t phys) {
    guest_memory_prepare(phys & PTE_FRAME_MASK, X86_PAGE_SIZE);
}
