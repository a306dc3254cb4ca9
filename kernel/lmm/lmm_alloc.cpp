// First fit: the lowest free block that holds the rounded request, in the first region (in
// list order) that carries every requested flag. The block is taken from its start.

#include "console/assert.h"
#include "lmm/lmm.h"

extern "C" void *lmm_alloc(struct lmm *lmm, uint32_t size, uint32_t flags) {
    ASSERT(lmm != 0);
    ASSERT(size > 0);

    size = (size + ALIGN_MASK) & ~ALIGN_MASK;
    if (size == 0)
        return nullptr; // the request rounds up past 2^32: no region can hold it

    for (struct lmm_region *reg = lmm->regions; reg != nullptr; reg = reg->next) {
        ASSERT((reg->nodes == 0 && reg->free == 0) || ((vm_offset_t)reg->nodes >= reg->min));
        ASSERT(reg->free <= reg->max - reg->min);
        if ((flags & ~reg->flags) != 0)
            continue;

        struct lmm_node **link = &reg->nodes;
        for (struct lmm_node *node = *link; node != nullptr; node = *link) {
            ASSERT(((vm_offset_t)node & ALIGN_MASK) == 0);
            ASSERT(((vm_offset_t)node->size & ALIGN_MASK) == 0);
            ASSERT((node->next == 0) || (node->next > node));
            ASSERT((vm_offset_t)node < reg->max);

            if (size > node->size) {
                link = &node->next;
                continue;
            }
            if (size < node->size) {
                struct lmm_node *rest = (struct lmm_node *)(uintptr_t)((vm_offset_t)node + size);
                rest->next = node->next;
                rest->size = node->size - size;
                *link = rest;
            } else {
                *link = node->next;
            }
            ASSERT(reg->free >= size);
            reg->free -= size;
            return node;
        }
    }
    return nullptr;
}
