// The guest: its configuration at entry, and the trap handling that runs it.
#pragma once

#include "hvk.h"

// Prepares the guest's entry frame at the image's entry point and enters it.
[[noreturn]] void hvk_guest_enter(const hvk_config &config, uint32_t entry);
