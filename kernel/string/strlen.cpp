/*
 * Scans up to the zero byte and leaves it uncounted: "abc" gives 3.
 */
#include "string/string.h"

extern "C" size_t strlen(const char *s) {
    const char *p = s;
    while (*p != 0)
        ++p;
    return static_cast<size_t>(p - s);
}
