// Taking a range out of the free chains for good: every free run that the range meets is
// allocated at its own address and never given back.

#include "console/assert.h"
#include "lmm/lmm.h"

extern "C" void lmm_remove_free(struct lmm *lmm, vm_offset_t block, uint32_t size) {
    vm_offset_t rstart = block;
    const vm_offset_t rend = block + size;
    ASSERT(rend > rstart);

    while (rend > rstart) {
        uint32_t found_size;
        uint32_t found_flags;
        lmm_find_free(lmm, &rstart, &found_size, &found_flags);
        ASSERT(rstart >= (vm_offset_t)block);
        if (found_size == 0 || rstart >= rend)
            return;
        if (rstart + found_size > rend)
            found_size = rend - rstart;

        // The bytes just taken are no longer free, so the next search moves past them.
        void *ptr = lmm_alloc_gen(lmm, found_size, found_flags, 0, 0, rstart, found_size);
        ASSERT((vm_offset_t)ptr == rstart);
    }
}
