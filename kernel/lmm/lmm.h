// The list-based memory manager: an ordered list of regions, each keeping its free memory
// as a chain of blocks whose 8-byte headers live in the free memory itself.
#pragma once

#include "types.h"

#define ALIGN_MASK 7u

extern "C" {

struct lmm_node {
    struct lmm_node *next; // next free block of the region, at a higher address
    uint32_t size;         // bytes, header included; a multiple of 8
};

struct lmm_region {
    struct lmm_region *next;
    struct lmm_node *nodes; // lowest free block, or null
    vm_offset_t min;        // first address; a multiple of 8
    vm_offset_t max;        // first address past the region; a multiple of 8
    uint32_t flags;
    uint32_t pri;  // compared unsigned: 0xFFFFFFFF ranks highest
    uint32_t free; // sum of the sizes of the free blocks
};

struct lmm {
    struct lmm_region *regions;
};

// The records are written into guest memory and read there by the reference machine, so
// their layout is fixed wherever pointers are 32 bits (the image and the 32-bit host tests).
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(struct lmm_node) == 8, "a free-block header is one granule");
static_assert(offsetof(struct lmm_node, next) == 0 && offsetof(struct lmm_node, size) == 4);
static_assert(offsetof(struct lmm_region, next) == 0);
static_assert(offsetof(struct lmm_region, nodes) == 4);
static_assert(offsetof(struct lmm_region, min) == 8);
static_assert(offsetof(struct lmm_region, max) == 12);
static_assert(offsetof(struct lmm_region, flags) == 16);
static_assert(offsetof(struct lmm_region, pri) == 20);
static_assert(offsetof(struct lmm_region, free) == 24);
static_assert(sizeof(struct lmm_region) == 28);
static_assert(sizeof(struct lmm) == 4);
#endif

void lmm_clear(struct lmm *lmm);
void lmm_add_region(struct lmm *lmm, struct lmm_region *reg, vm_offset_t addr, uint32_t size,
                    uint32_t flags, uint32_t pri);
void lmm_add_free(struct lmm *lmm, vm_offset_t block, uint32_t size);
void lmm_free(struct lmm *lmm, vm_offset_t block, uint32_t size);

void *lmm_alloc(struct lmm *lmm, uint32_t size, uint32_t flags);
void *lmm_alloc_gen(struct lmm *lmm, uint32_t size, uint32_t flags, int32_t align_shift,
                    uint32_t align_offset, vm_offset_t range_min, uint32_t range_size);
void *lmm_alloc_bits(struct lmm *lmm, uint32_t size, uint32_t flags, int32_t align_shift,
                     uint32_t align_offset);
void lmm_find_free(struct lmm *lmm, vm_offset_t *addr, uint32_t *out_size, uint32_t *out_flags);
void lmm_remove_free(struct lmm *lmm, vm_offset_t block, uint32_t size);

} // extern "C"
