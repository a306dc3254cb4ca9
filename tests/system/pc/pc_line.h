// The PC test kernels' one line of text, built piece by piece and handed to the kernel's
// own sink (the simulator's log, or COM1): `Line().s("apic id ").x(id).log()`. A kernel
// derives its Line from LineOf<Line> and adds the sink; text past the buffer is cut.
#pragma once

#include <stddef.h>
#include <stdint.h>

template <class Sink> struct LineOf {
    char text[200];
    size_t n = 0;

    Sink &s(const char *t) {
        while (*t && n + 1 < sizeof text)
            text[n++] = *t++;
        text[n] = 0;
        return self();
    }
    Sink &x(uint32_t v) {
        char d[11] = "0x";
        for (int i = 0; i < 8; ++i)
            d[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 0xF];
        d[10] = 0;
        return s(d);
    }
    Sink &u(uint32_t v) {
        char d[11];
        int k = 10;
        d[k] = 0;
        do {
            d[--k] = char('0' + v % 10);
            v /= 10;
        } while (v);
        return s(d + k);
    }
    Sink &b(bool v) { return s(v ? "yes" : "no"); }

  private:
    Sink &self() { return static_cast<Sink &>(*this); }
};
