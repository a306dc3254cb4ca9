// What the format engine and its two number helpers share.
#pragma once

#include "format/format.h"

namespace fmt_detail {

// Lower-case only: every conversion prints a-f, for 'X' as for 'x'.
inline constexpr char digit_table[] = "0123456789abcdef";

// 64 places: a 64-bit value in base 2 needs all of them.
inline constexpr int digit_buffer_size = 64;

// A base outside 2 to 16 prints in base 10, so no digit comes from outside the table and the
// buffer can never overflow.
constexpr unsigned usable_base(int base) {
    return base >= 2 && base <= 16 ? unsigned(base) : 10u;
}

// Fills buf from its last place towards its first and returns the first digit.
inline char *fill_digits(char (&buf)[digit_buffer_size], uint64_t value, unsigned base) {
    char *p = buf + digit_buffer_size;
    do {
        *--p = digit_table[value % base];
        value /= base;
    } while (value != 0);
    return p;
}

// The callback sees every byte widened as a signed char.
inline void emit(fmt_putc_fn put, void *arg, char c) {
    put(arg, static_cast<signed char>(c));
}

} // namespace fmt_detail
