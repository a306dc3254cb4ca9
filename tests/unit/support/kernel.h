// The one include of a unit test: the host headers tests usually need, then every kernel
// header under the host build's renaming, so that the kernel's routines that share a name
// with the C library are reached as kernel_printf, kernel_strlen, kernel_memcpy ... while
// printf, strlen and memcpy stay the host's. The doubles come last.
//
// Only for test code (tests/unit/*_test.cpp). Kernel sources and support/*.cpp get
// support/kernel_names.h forced in by the build instead.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/kernel_names.h"

#include "types.h"

#include "console/console.h"
#include "console/sinks.h"
#include "entry.h"
#include "format/format.h"
#include "hv/hv.h"
#include "lmm/lmm.h"
#include "malloc/malloc_lmm.h"
#include "multiboot/multiboot.h"
#include "payload/payload.h"
#include "sim/sim.h"
#include "string/string.h"
#include "x86/spin.h"
#include "x86/x86.h"

#include "support/kernel_names_end.h"

#include "support/doubles.h"
