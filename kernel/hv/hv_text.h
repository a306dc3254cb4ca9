// A bounded line of text, written piece by piece without printf, so that the rule book's
// diagnostics (hv_rules.h) come out byte for byte the same from the reference machine (a
// host program) and from hvkernel (a freestanding kernel). Text beyond the buffer is cut,
// and a cut line ends in "...".
#pragma once

#include <stddef.h>
#include <stdint.h>

struct hv_text {
    char *out;
    size_t size; // of out, the terminator included; at least 4
    size_t n = 0;
    bool cut = false;

    hv_text(char *buffer, size_t buffer_size) : out(buffer), size(buffer_size) { out[0] = 0; }

    hv_text &c(char ch) {
        if (n + 1 < size) {
            out[n++] = ch;
            out[n] = 0;
        } else if (!cut) {
            cut = true;
            for (size_t i = n - 3; i < n; ++i)
                out[i] = '.';
        }
        return *this;
    }
    hv_text &s(const char *text) {
        while (*text != 0)
            c(*text++);
        return *this;
    }
    // "0x0010abcd": eight digits, as addresses and entries are written.
    hv_text &hex8(uint32_t v) {
        s("0x");
        for (int shift = 28; shift >= 0; shift -= 4)
            c("0123456789abcdef"[(v >> shift) & 0xF]);
        return *this;
    }
    // "0x1f": no leading zeros, as error codes and sizes are written.
    hv_text &hex(uint32_t v) {
        s("0x");
        int shift = 28;
        while (shift > 0 && ((v >> shift) & 0xF) == 0)
            shift -= 4;
        for (; shift >= 0; shift -= 4)
            c("0123456789abcdef"[(v >> shift) & 0xF]);
        return *this;
    }
    hv_text &dec(uint32_t v) {
        char digits[10];
        int k = 0;
        do
            digits[k++] = char('0' + v % 10);
        while ((v /= 10) != 0);
        while (k > 0)
            c(digits[--k]);
        return *this;
    }
};
