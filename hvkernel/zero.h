// Clearing memory at the processor's speed (zero.S): one string store of whole words, then
// the last bytes. The support layer has no memset, and a loop of byte stores costs five
// instructions a byte on an emulated processor.
#pragma once

#include "types.h"

extern "C" void hvk_zero(void *at, uint32_t bytes);
