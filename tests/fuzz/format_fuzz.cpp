// Fuzz target for the format engine and the bounded string sink.
//
// Input: byte 0 picks the argument pool (bit 0) and the radix (bits 1-7, mapped to -2..17
// so that radixes outside 2 to 16 come up); byte 1 is the destination size for vsnprintf
// (0 to 255); the rest, with a terminator added, is the format.
//
// What must hold for every input:
//  - the engine reads nothing past the format's terminator (the format lives in a heap
//    block of exactly its size, so AddressSanitizer sees any such read) and never faults;
//  - vsnprintf stores nothing past size - 1 plus the terminator (guard bytes around the
//    destination), stores a prefix of the full output, and returns the full count.
//
// Arguments come from a fixed pool laid out as an i386 argument area, so that any format,
// however many arguments it takes, reads defined words. Every word of the pointer pool
// points to a terminated string (descriptors for 'b' included); the integer pool, with
// small, extreme and negative values, is used only for formats without 's', 'b' or 'B', the
// conversions that follow a pointer. Output beyond a fixed cap (huge widths) is cut short by
// leaving the engine with longjmp: those characters are only more padding.
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "support/kernel_names.h"

#include "console/console.h"
#include "format/format.h"

#include "support/kernel_names_end.h"

static_assert(std::is_same_v<va_list, char *>, "the pool is laid out as an i386 argument area");

namespace {

constexpr size_t output_cap = 1 << 16;
constexpr size_t max_format = 4096;
// No conversion takes more than four words and none is shorter than two characters.
constexpr size_t pool_words = 2 * max_format + 16;

const char *const pool_strings[] = {
    "",
    "abc",
    "\x10\x01ONE\x02TWO\x08\x05"
    "FIELD\x20TOP",
    "\x02\x20\x01"
    "ALL",
    "\x11\x08\x01X\x02",
    "\x01\xff\x80Q\x05",
    "\xe9\x80\x7f\x21\x20",
    "a much longer string that is still well inside every limit of the engine",
};

const uint32_t pool_integers[] = {
    0,      1,           0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 42,  255,     8,
    0x1234, 0xDEADBEEFu, 16,          2,           0xFFFFFFFEu, 100, 0x10000, 7};

struct Pools {
    std::vector<uint32_t> pointers, integers;
    Pools() : pointers(pool_words), integers(pool_words) {
        constexpr size_t n_strings = sizeof pool_strings / sizeof *pool_strings;
        for (size_t i = 0; i < pool_words; ++i) {
            pointers[i] =
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pool_strings[i % n_strings]));
            integers[i] = pool_integers[i % (sizeof pool_integers / sizeof *pool_integers)];
        }
    }
};

// The engine's output, one character a call: the harness's own work per character is kept
// out of the coverage instrumentation (a traced comparison per padding character made the
// harness cost most of each run) and off the heap.
struct Capture {
    char out[output_cap + 1];
    size_t size = 0;
    std::jmp_buf stop;
};

__attribute__((no_sanitize("coverage"))) void capture(void *p, int c) {
    auto *cap = static_cast<Capture *>(p);
    if (c < -128 || c > 127)
        __builtin_trap(); // the callback must see bytes widened as signed chars
    cap->out[cap->size++] = static_cast<char>(c);
    if (cap->size > output_cap)
        std::longjmp(cap->stop, 1);
}

// Runs the engine into cap; false when the output ran past the cap.
bool run_engine(const char *format, uint32_t *pool, int radix, Capture &cap) {
    if (setjmp(cap.stop) != 0)
        return false;
    _doformat(format, reinterpret_cast<char *>(pool), radix, capture, &cap);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Pools pools;
    if (size < 2 || size - 2 > max_format)
        return 0;

    const size_t format_length = size - 2;
    char *format = new char[format_length + 1];
    std::memcpy(format, data + 2, format_length);
    format[format_length] = 0;

    const bool follows_pointers = std::strpbrk(format, "sbB") != nullptr;
    uint32_t *pool =
        (data[0] & 1) && !follows_pointers ? pools.integers.data() : pools.pointers.data();
    const int radix = static_cast<int>((data[0] >> 1) % 20) - 2;
    const size_t dest_size = data[1];

    static Capture reference, other;
    reference.size = 0;
    if (run_engine(format, pool, 0, reference)) {
        constexpr unsigned char guard = 0xA5;
        constexpr size_t margin = 16;
        std::vector<unsigned char> buf(dest_size + 2 * margin, guard);
        char *dest = reinterpret_cast<char *>(buf.data() + margin);
        const int n = kernel_vsnprintf(dest, dest_size, format, reinterpret_cast<char *>(pool));
        if (static_cast<size_t>(n) != reference.size)
            __builtin_trap();
        const size_t stored = dest_size == 0 ? 0 : std::min(dest_size - 1, reference.size);
        if (std::memcmp(dest, reference.out, stored) != 0)
            __builtin_trap();
        if (dest_size != 0 && dest[stored] != 0)
            __builtin_trap();
        for (size_t i = 0; i < buf.size(); ++i) {
            const bool written = i >= margin && i < margin + (dest_size == 0 ? 0 : stored + 1);
            if (!written && buf[i] != guard)
                __builtin_trap();
        }
    }

    if (radix != 0) {
        other.size = 0;
        run_engine(format, pool, radix, other);
    }
    delete[] format;
    return 0;
}
