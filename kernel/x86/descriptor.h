// The base address as a segment descriptor's two words scatter it (standard x86 layout):
// base 15-0 in bits 31-16 of the low word, 23-16 in bits 7-0 and 31-24 in bits 31-24 of the
// high word.
#pragma once

#include "types.h"

struct x86_descriptor_words {
    uint32_t low;
    uint32_t high;
};
static_assert(sizeof(x86_descriptor_words) == 8, "a descriptor is two words");

constexpr uint32_t x86_descriptor_base(x86_descriptor_words d) {
    return (d.low >> 16) | ((d.high & 0xFFu) << 16) | (d.high & 0xFF000000u);
}

// The base bits only; limit, type and flags stay zero.
constexpr x86_descriptor_words x86_descriptor_with_base(uint32_t base) {
    return {(base & 0xFFFFu) << 16, ((base >> 16) & 0xFFu) | (base & 0xFF000000u)};
}

static_assert(x86_descriptor_base(x86_descriptor_with_base(0x12345678u)) == 0x12345678u);
