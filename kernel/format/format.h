// The one printf-style engine. It produces characters one at a time into a callback and
// keeps no state of its own.
#pragma once

#include <stdarg.h>

#include "types.h"

extern "C" {

// The put-character callback: the callback argument, then one character, the byte widened
// as a signed char (0x80 to 0xFF arrive negative).
typedef void (*fmt_putc_fn)(void *arg, int c);

// radix is used only by the 'n', 'N', 'r' and 'R' conversions.
void _doformat(const char *format, va_list args, int radix, fmt_putc_fn putc, void *arg);
void fmt_put_num(uint32_t value, int base, fmt_putc_fn putc, void *arg);
void fmt_put_hex8(uint32_t value, fmt_putc_fn putc, void *arg);

} // extern "C"
