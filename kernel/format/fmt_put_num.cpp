// The two plain number printers behind the 'b' and 't' conversions.
#include "format/digits.h"

using namespace fmt_detail;

extern "C" void fmt_put_num(uint32_t value, int base, fmt_putc_fn put, void *arg) {
    char buf[digit_buffer_size];
    // 32-bit division on purpose: these values never need more, and the i386 image then
    // needs no runtime call here.
    const unsigned b = usable_base(base);
    char *p = buf + digit_buffer_size;
    do {
        *--p = digit_table[value % b];
        value /= b;
    } while (value != 0);
    for (; p < buf + digit_buffer_size; ++p)
        emit(put, arg, *p);
}

extern "C" void fmt_put_hex8(uint32_t value, fmt_putc_fn put, void *arg) {
    for (int shift = 28; shift >= 0; shift -= 4)
        emit(put, arg, digit_table[(value >> shift) & 0xF]);
}
