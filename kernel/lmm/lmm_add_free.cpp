// Declaring memory free: the range is rounded inward to whole granules, split along the
// region bounds, and each piece inside a region is freed into it. Pieces in no region are
// dropped.

#include "console/assert.h"
#include "lmm/lmm.h"

extern "C" void lmm_add_free(struct lmm *lmm, vm_offset_t block, uint32_t size) {
    const vm_offset_t end = block + size;
    // A range that ends exactly at 2^32 reads as end 0 and does not wrap; one whose true
    // end lies past 2^32 does.
    const bool wraps = end < block && end != 0;

    vm_offset_t min = (block + ALIGN_MASK) & ~ALIGN_MASK;
    vm_offset_t max = end & ~ALIGN_MASK;
    if (min < block)
        min = ~(vm_offset_t)0; // starts in the top granule: no whole granule lies above it
    if (end < block && end == 0)
        max = ~ALIGN_MASK; // reaches the top: the highest granule a region can end at

    // No whole granule below the end (a fragment strictly inside one granule, or one in
    // the top granule): nothing to add. Only a wrapping range reaches the check with its
    // bounds inverted.
    if (!wraps && max < min)
        return;
    ASSERT(max >= min);
    if (max == min)
        return;

    for (struct lmm_region *reg = lmm->regions; reg != nullptr; reg = reg->next) {
        ASSERT(reg->min < reg->max);
        ASSERT((reg->min & ALIGN_MASK) == 0);
        ASSERT((reg->max & ALIGN_MASK) == 0);

        if (max <= reg->min || min >= reg->max)
            continue;
        const vm_offset_t new_min = min > reg->min ? min : reg->min;
        const vm_offset_t new_max = max < reg->max ? max : reg->max;
        lmm_free(lmm, new_min, new_max - new_min);
    }
}
