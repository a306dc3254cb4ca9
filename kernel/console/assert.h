// The two checks. A broken invariant never returns to the caller: it stops the machine
// through panic with the file (relative to the support tree, without extension), the line
// and the expression as written.
#pragma once

#include "console/console.h"

#ifndef KERNEL_SOURCE_PATH
#error "KERNEL_SOURCE_PATH is set by the build for every kernel source"
#endif

#define ASSERT(expr)                                                                               \
    ((expr)                                                                                        \
         ? (void)0                                                                                 \
         : panic("%s:%u: failed assertion `%s'", KERNEL_SOURCE_PATH, (unsigned)__LINE__, #expr))

#define AFFIRM(expr)                                                                               \
    ((expr)                                                                                        \
         ? (void)0                                                                                 \
         : panic("%s:%u: failed affirmation `%s'", KERNEL_SOURCE_PATH, (unsigned)__LINE__, #expr))
