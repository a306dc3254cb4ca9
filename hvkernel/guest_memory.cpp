// The guest block, cleared frame by frame (guest_memory.h).
#include "guest_memory.h"

#include "hvk.h"
#include "zero.h"

namespace {

uint8_t *block;
uint32_t block_size;
// One bit per frame of the largest block (the area's 64 MiB): cleared already.
uint32_t ready[(HVK_AREA_SIZE >> X86_PAGE_SHIFT) / 32];

} // namespace

void guest_memory_init(uint8_t *b, uint32_t size) {
    block = b;
    block_size = size;
    hvk_zero(ready, sizeof ready);
}

void guest_memory_prepare(uint32_t phys, uint32_t bytes) {
    if (bytes == 0 || phys >= block_size)
        return;
    const uint32_t last = (uint64_t(phys) + bytes > block_size ? block_size : phys + bytes) - 1;
    for (uint32_t f = phys >> X86_PAGE_SHIFT; f <= last >> X86_PAGE_SHIFT; ++f) {
        uint32_t &word = ready[f / 32];
        const uint32_t bit = 1u << (f % 32);
        if (!(word & bit)) {
            const uint32_t at = f << X86_PAGE_SHIFT;
            hvk_zero(block + at, block_size - at < X86_PAGE_SIZE ? block_size - at : X86_PAGE_SIZE);
            word |= bit;
        }
    }
}
