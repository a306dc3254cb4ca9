// The lowest free address at or above a given one, over all regions whatever their flags.
// Regions are visited in list order, not address order, so the walk keeps the best address
// found so far and skips what cannot beat it.

#include "console/assert.h"
#include "lmm/lmm.h"

extern "C" void lmm_find_free(struct lmm *lmm, vm_offset_t *addr, uint32_t *out_size,
                              uint32_t *out_flags) {
    const vm_offset_t start = (*addr + ALIGN_MASK) & ~ALIGN_MASK;
    vm_offset_t best = 0xFFFFFFFFu;
    uint32_t best_size = 0;
    uint32_t best_flags = 0;

    // An address in the top granule rounds up past 2^32: nothing lies above it.
    struct lmm_region *first = start < *addr ? nullptr : lmm->regions;
    for (struct lmm_region *reg = first; reg != nullptr; reg = reg->next) {
        if (reg->nodes == nullptr || start >= reg->max || best < reg->min)
            continue;
        for (struct lmm_node *node = reg->nodes; node != nullptr; node = node->next) {
            ASSERT((vm_offset_t)node >= reg->min);
            ASSERT((vm_offset_t)node < reg->max);
            if (best <= (vm_offset_t)node)
                break;
            if (start < (vm_offset_t)node + node->size) {
                if (start < (vm_offset_t)node) {
                    best = (vm_offset_t)node;
                    best_size = node->size;
                } else {
                    best = start;
                    best_size = (vm_offset_t)node + node->size - start;
                }
                best_flags = reg->flags;
                break;
            }
        }
    }

    *addr = best;
    *out_size = best_size;
    *out_flags = best_flags;
}
