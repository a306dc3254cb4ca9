// The kernel heap: the one pool of the system and the two calls over it.
#pragma once

#include "lmm/lmm.h"

extern "C" {

extern struct lmm malloc_lmm;
extern uint32_t malloc_lmm_in_use;

void *_malloc(uint32_t size);
void *_malloc_aligned(uint32_t alignment, uint32_t size);
void malloc_lmm_enter(void);
void malloc_lmm_leave(void);

} // extern "C"
