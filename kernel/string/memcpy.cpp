// memcpy and bcopy: one copier, safe for overlapping ranges in both directions.
#include "string/string.h"

namespace {

// A word that may sit at any address and alias any object.
typedef uint32_t __attribute__((aligned(1), may_alias)) unaligned_word;

// Whole words first, then the remaining bytes, all ascending. Taken as signed, a count with
// the top bit set copies nothing.
void copy_forward(const char *src, char *dest, size_t n) {
    const int32_t count = static_cast<int32_t>(n);
    if (count <= 0)
        return;
    int32_t i = 0;
    for (; i + 4 <= count; i += 4)
        *reinterpret_cast<unaligned_word *>(dest + i) =
            *reinterpret_cast<const unaligned_word *>(src + i);
    for (; i < count; ++i)
        dest[i] = src[i];
}

// Single bytes from the last down to the first. A count with the top bit set copies nothing
// here either: no such range exists in the 32-bit address space.
void copy_backward(const char *src, char *dest, size_t n) {
    if (static_cast<int32_t>(n) <= 0)
        return;
    for (size_t i = n; i-- > 0;)
        dest[i] = src[i];
}

// Addresses compare unsigned, and an address plus a count wraps modulo 2^32.
void copy(const void *src, void *dest, size_t n) {
    const uint32_t s = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(src));
    const uint32_t d = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dest));
    const uint32_t count = static_cast<uint32_t>(n);
    if (d >= s + count || s >= d + count || d < s)
        copy_forward(static_cast<const char *>(src), static_cast<char *>(dest), n);
    else if (d != s)
        copy_backward(static_cast<const char *>(src), static_cast<char *>(dest), n);
}

} // namespace

extern "C" void *memcpy(void *dest, const void *src, size_t n) {
    copy(src, dest, n);
    return dest;
}

extern "C" void bcopy(const void *src, void *dest, size_t n) {
    copy(src, dest, n);
}
