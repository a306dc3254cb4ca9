// Giving memory back: the granules that hold the range are linked into the free chain of
// the region that contains its first byte, merged with the free blocks they touch.

#include "console/assert.h"
#include "lmm/lmm.h"

extern "C" void lmm_free(struct lmm *lmm, vm_offset_t block, uint32_t size) {
    ASSERT(lmm != 0);
    ASSERT(block != 0);
    ASSERT(size > 0);

    struct lmm_node *node = (struct lmm_node *)(uintptr_t)(block & ~ALIGN_MASK);

    // Only the rounded-down start selects the region.
    struct lmm_region *reg = lmm->regions;
    for (;;) {
        ASSERT(reg != 0);
        ASSERT((reg->nodes == 0 && reg->free == 0) || ((vm_offset_t)reg->nodes >= reg->min));
        if (reg->min <= (vm_offset_t)node && (vm_offset_t)node < reg->max)
            break;
        reg = reg->next;
    }

    // The last byte must lie in the same region. block < reg->max here, so the difference
    // cannot wrap, and a size that passes cannot wrap when it is rounded up below.
    ASSERT(size <= reg->max - block);
    size = (size + (block & ALIGN_MASK) + ALIGN_MASK) & ~ALIGN_MASK;

    reg->free += size;
    ASSERT(reg->free <= reg->max - reg->min);

    struct lmm_node *prevnode = nullptr;
    struct lmm_node *nextnode = reg->nodes;
    while (nextnode != nullptr && (vm_offset_t)nextnode < (vm_offset_t)node) {
        prevnode = nextnode;
        nextnode = nextnode->next;
    }

    if (prevnode != nullptr && (vm_offset_t)prevnode + prevnode->size >= (vm_offset_t)node) {
        ASSERT((vm_offset_t)prevnode + prevnode->size == (vm_offset_t)node);
        if (nextnode != nullptr && (vm_offset_t)node + size >= (vm_offset_t)nextnode) {
            ASSERT((vm_offset_t)node + size == (vm_offset_t)nextnode);
            prevnode->size += size + nextnode->size;
            prevnode->next = nextnode->next;
        } else {
            prevnode->size += size;
        }
        return;
    }

    // A block that reaches into the following free block (one freed twice, for instance)
    // would leave overlapping or self-linked blocks behind.
    ASSERT((nextnode == 0) || ((vm_offset_t)node + size <= (vm_offset_t)nextnode));
    if (nextnode != nullptr && (vm_offset_t)node + size == (vm_offset_t)nextnode) {
        node->size = size + nextnode->size;
        node->next = nextnode->next;
    } else {
        node->size = size;
        node->next = nextnode;
    }
    if (prevnode != nullptr)
        prevnode->next = node;
    else
        reg->nodes = node;
}
