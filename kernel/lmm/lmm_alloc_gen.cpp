// The general allocator: the first block, trying regions in list order and free blocks in
// address order, that can hold `size` bytes at an address whose low align_shift bits equal
// those of align_offset, inside [range_min, range_min + range_size), in a region that
// carries every requested flag.

#include "console/assert.h"
#include "lmm/lmm.h"

extern "C" void *lmm_alloc_gen(struct lmm *lmm, uint32_t size, uint32_t flags, int32_t align_shift,
                               uint32_t align_offset, vm_offset_t range_min, uint32_t range_size) {
    vm_offset_t range_end = range_min + range_size;
    ASSERT(lmm != 0);
    ASSERT(size > 0);

    // A range that ends exactly at 2^32 reads as end 0; it reaches the top, which no region
    // passes. One that runs past 2^32 keeps its wrapped end below range_min and finds nothing.
    if (range_end == 0 && range_min != 0)
        range_end = ~(vm_offset_t)0;
    // An alignment of 2^32 or more has no address to offer.
    if (align_shift > 31)
        return nullptr;

    for (struct lmm_region *reg = lmm->regions; reg != nullptr; reg = reg->next) {
        ASSERT((reg->nodes == 0 && reg->free == 0) || ((vm_offset_t)reg->nodes >= reg->min));
        ASSERT(reg->free <= reg->max - reg->min);
        if ((flags & ~reg->flags) != 0 || range_end <= reg->min || range_min >= reg->max)
            continue;

        struct lmm_node **link = &reg->nodes;
        for (struct lmm_node *node = *link; node != nullptr; link = &node->next, node = *link) {
            ASSERT(((vm_offset_t)node & ALIGN_MASK) == 0);
            ASSERT(((vm_offset_t)node->size & ALIGN_MASK) == 0);
            ASSERT((node->next == 0) || (node->next > node));
            ASSERT((vm_offset_t)node < reg->max);

            const vm_offset_t b = (vm_offset_t)node;
            const uint32_t s = node->size;
            if (size > s)
                continue;

            // The smallest address at or above the start whose low bits match the offset.
            // A carry past bit 31 puts the candidate above the top of the address space,
            // beyond every range; so do all candidates of the higher blocks.
            vm_offset_t a = b > range_min ? b : range_min;
            bool past_top = false;
            for (int32_t i = 0; i < align_shift; i++) {
                const vm_offset_t bit = (vm_offset_t)1 << i;
                if (((a ^ align_offset) & bit) != 0) {
                    a += bit;
                    if (a < bit) {
                        past_top = true;
                        break;
                    }
                }
            }
            if (past_top)
                break;

            // (a - b) + size > s, written so that a huge size cannot wrap.
            if (a - b > s - size)
                continue;
            // The later blocks lie higher: none of them can end inside the range either.
            if (a > range_end || size > range_end - a)
                break;

            // Take the granules from the one holding a to the one holding the last byte.
            const vm_offset_t c = a & ~ALIGN_MASK;
            struct lmm_node *cnode = node;
            if (c > b) {
                cnode = (struct lmm_node *)(uintptr_t)c;
                cnode->next = node->next;
                cnode->size = s - (c - b);
                node->size = c - b;
                link = &node->next;
            }
            size = (size + (a & ALIGN_MASK) + ALIGN_MASK) & ~ALIGN_MASK;
            if (size < cnode->size) {
                struct lmm_node *rest = (struct lmm_node *)(uintptr_t)(c + size);
                rest->next = cnode->next;
                rest->size = cnode->size - size;
                *link = rest;
            } else {
                *link = cnode->next;
            }

            ASSERT(reg->free >= size);
            reg->free -= size;
            return (void *)(uintptr_t)a;
        }
    }
    return nullptr;
}
