// The kernel heap: the system's one pool and the two calls over it.
//
// Every call runs its pool operation between malloc_lmm_enter and malloc_lmm_leave. The
// guard is a plain word, read, tested and written with no atomic operation: it does not make
// a nested call (one from an interrupt handler, say) wait, it stops the machine.

#include "malloc/malloc_lmm.h"

#include "console/assert.h"

extern "C" {

struct lmm malloc_lmm;
uint32_t malloc_lmm_in_use;

void malloc_lmm_enter(void) {
    if (malloc_lmm_in_use != 0)
        panic("A _malloc()-related function has been called while another one is already "
              "running!");
    malloc_lmm_in_use = 1;
}

void malloc_lmm_leave(void) {
    AFFIRM(malloc_lmm_in_use);
    malloc_lmm_in_use = 0;
}

// A block with its size word in front: the pool hands out p, a multiple of 8, for size + 4
// bytes; the word at p holds size + 4 and the caller gets p + 4.
void *_malloc(uint32_t size) {
    const uint32_t n = size + 4;

    malloc_lmm_enter();
    // Above 0xFFFFFFFB the header word no longer fits in 32 bits: no room for such a block.
    void *p = size > 0xFFFFFFFBu ? nullptr : lmm_alloc(&malloc_lmm, n, 0);
    malloc_lmm_leave();

    if (p == nullptr)
        return nullptr;
    *(uint32_t *)p = n;
    return (char *)p + 4;
}

// A block without a header at a multiple of the alignment raised to a power of two.
void *_malloc_aligned(uint32_t alignment, uint32_t size) {
    // No power of two in 32 bits reaches an alignment above 2^31; such a block is never
    // there, but the call still passes through the guard like any other.
    const bool too_wide = alignment > 0x80000000u;
    int32_t shift = 0;
    while (!too_wide && ((uint32_t)1 << shift) < alignment)
        shift++;

    malloc_lmm_enter();
    void *p = too_wide ? nullptr : lmm_alloc_bits(&malloc_lmm, size, 0, shift, 0);
    malloc_lmm_leave();
    return p;
}

} // extern "C"
