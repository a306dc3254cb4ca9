// Declaring a region: the caller's record is filled in and linked into the list, which is
// kept ordered by priority (highest first), then by size (largest first), then by age
// (newest first).

#include "console/assert.h"
#include "lmm/lmm.h"

extern "C" void lmm_add_region(struct lmm *lmm, struct lmm_region *reg, vm_offset_t addr,
                               uint32_t size, uint32_t flags, uint32_t pri) {
    const vm_offset_t min = (addr + ALIGN_MASK) & ~ALIGN_MASK;
    const vm_offset_t max = (addr + size) & ~ALIGN_MASK;

    // No whole granule: nothing to declare. A start in the top granule rounds up past
    // 2^32 to 0 and would otherwise read as a region from address 0.
    if (max <= min || min < addr)
        return;

    // The record is rewritten below, so a record that is still linked would lose its
    // place in the list and its free chain; catch that before touching it.
    for (struct lmm_region *r = lmm->regions; r != nullptr; r = r->next)
        ASSERT(r != reg);

    reg->nodes = nullptr;
    reg->min = min;
    reg->max = max;
    reg->flags = flags;
    reg->pri = pri;
    reg->free = 0;

    // Only the regions that rank ahead of the new one are tested for overlap.
    struct lmm_region **link = &lmm->regions;
    struct lmm_region *r = *link;
    while (r != nullptr && (r->pri > pri || (r->pri == pri && r->max - r->min > max - min))) {
        ASSERT((reg->max <= r->min) || (reg->min >= r->max));
        link = &r->next;
        r = *link;
    }
    reg->next = r;
    *link = reg;
}
