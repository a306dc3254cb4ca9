#include "string/string.h"

// The match is tested before the end, so the terminator itself can be found. Bytes are
// widened as signed chars: 0xE9 matches -23, never 233.
extern "C" char *strchr(const char *s, int c) {
    for (;; ++s) {
        const int byte = static_cast<signed char>(*s);
        if (byte == c)
            return const_cast<char *>(s);
        if (byte == 0)
            return nullptr;
    }
}
