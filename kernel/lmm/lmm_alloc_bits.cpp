// Aligned allocation anywhere in the address space.

#include "lmm/lmm.h"

extern "C" void *lmm_alloc_bits(struct lmm *lmm, uint32_t size, uint32_t flags, int32_t align_shift,
                                uint32_t align_offset) {
    return lmm_alloc_gen(lmm, size, flags, align_shift, align_offset, 0, 0xFFFFFFFFu);
}
