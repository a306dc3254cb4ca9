// Naming the privileged instruction a guest context was stopped at.
#pragma once

#include "types.h"

// Writes the instruction's name ("hlt", "mov cr3, eax", "lgdt") into out for the
// instructions a guest context may not execute (at ring 3 each raises #GP(0)); returns
// false for any other instruction. bytes: up to 15 bytes from the instruction's start.
bool hvk_privileged_name(const uint8_t *bytes, size_t n, char *out, size_t out_size);
