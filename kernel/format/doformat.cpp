// _doformat: walks a format, takes arguments from the list and hands every character it
// produces to the caller's callback. It stores nothing and keeps no state beyond the call.
#include "format/digits.h"
#include "string/string.h"

using namespace fmt_detail;

namespace {

// The state of one conversion specification, reset at every '%'.
struct conversion {
    // 0 when none was given. The padding sums start from it, so a short or missing width gives a
    // count of zero or less.
    int32_t width;
    int32_t precision; // -1: unset
    bool left;
    char pad;  // ' ' or '0'
    char plus; // 0, '+' or ' '
    bool alternate;
    uint32_t longs; // number of 'l' letters
};

// Passed by reference to the helpers, so each va_arg on args moves the one shared position and the
// next conversion starts at the next argument.
struct engine {
    fmt_putc_fn put;
    void *arg;
    va_list args;
    int radix;

    void out(char c) { emit(put, arg, c); }
    // A zero or negative n prints nothing, so callers can pass width minus length without testing
    // whether the text is already wider.
    void repeat(char c, int64_t n) {
        for (; n > 0; --n)
            out(c);
    }
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Width and precision digits accumulate modulo 2^32: an absurd width is merely large.
int32_t add_digit(int32_t value, char c) {
    return static_cast<int32_t>(static_cast<uint32_t>(value) * 10u + unsigned(c - '0'));
}

// A descriptor name is a run of printable bytes above space.
bool is_name_byte(unsigned char c) {
    return c >= 0x21 && c <= 0x7F;
}

// Shifting a 32-bit value by 32 or more is undefined in C++. These two helpers define the result
// as 0, because the counts come from descriptor bytes.
uint32_t shift_right(uint32_t v, uint32_t n) {
    return n < 32 ? v >> n : 0;
}
uint32_t shift_left(uint32_t v, uint32_t n) {
    return n < 32 ? v << n : 0;
}

// The base must be 2 to 16; cases 'n' and 'r' pass theirs through usable_base first.
void put_number(engine &e, conversion &cv, unsigned base, bool is_signed) {
    uint64_t value;
    // A single 'l' still reads 32 bits; only two or more read 64. Signed 32-bit values are
    // sign-extended, so one test of the 64-bit sign serves both sizes.
    if (cv.longs >= 2)
        value = va_arg(e.args, uint64_t);
    else if (is_signed)
        value = static_cast<uint64_t>(static_cast<int64_t>(va_arg(e.args, int32_t)));
    else
        value = va_arg(e.args, uint32_t);

    char sign = 0;
    if (is_signed) {
        if (static_cast<int64_t>(value) < 0) {
            // Negating in unsigned arithmetic also covers the most negative value: -2147483648
            // becomes 2147483648 without signed overflow.
            value = 0 - value;
            sign = '-';
        } else {
            sign = cv.plus;
        }
    }

    const char *prefix = "";
    if (value != 0 && cv.alternate) {
        if (base == 8)
            prefix = "0";
        else if (base == 16)
            prefix = "0x";
    }

    char buf[digit_buffer_size];
    const char *digits = fill_digits(buf, value, base);
    const char *end = buf + digit_buffer_size;

    // Padding left after digits, sign and prefix; negative when they already exceed the width. For
    // "%#08x" and 0x1f it is 8 - 2 - 0 - 2 = 4, which prints 0x00001f.
    int64_t remaining =
        int64_t(cv.width) - (end - digits) - (sign ? 1 : 0) - int64_t(strlen(prefix));
    // Spaces go before the sign and prefix, zeros between them and the digits. Each branch clears
    // remaining, so the padding is written once.
    if (cv.pad == ' ' && !cv.left) {
        e.repeat(' ', remaining);
        remaining = 0;
    }
    if (sign)
        e.out(sign);
    for (const char *p = prefix; *p; ++p)
        e.out(*p);
    if (cv.pad == '0') {
        e.repeat('0', remaining);
        remaining = 0;
    }
    for (; digits < end; ++digits)
        e.out(*digits);
    if (cv.left)
        e.repeat(' ', remaining);
}

void put_string(engine &e, const conversion &cv) {
    const char *s = va_arg(e.args, const char *);
    const int32_t precision = cv.precision == -1 ? 0x7fffffff : cv.precision;
    if (s == nullptr)
        s = "";

    if (cv.width > 0 && !cv.left) {
        int32_t length = 0;
        // The bound is tested before the byte is read, so an array without a terminator can be
        // printed if the precision stays within it.
        while (length < precision && s[length] != 0)
            ++length;
        e.repeat(' ', int64_t(cv.width) - length);
    }
    int32_t printed = 0;
    while (printed < precision && s[printed] != 0)
        e.out(s[printed++]);
    if (cv.left)
        e.repeat(' ', int64_t(cv.width) - printed);
}

// 'b': the value in the descriptor's base, then <name,name,fieldVALUE> for its set bits
// and every field.
void put_bit_fields(engine &e) {
    // The descriptor is a base byte, then entries. A bit number from 1 followed by a name is a
    // flag; two numbers, high then low, and a name are a field. With base 16, value 0x30 and the
    // field 8, 5, MODE, the output is 30<MODE3>.
    const uint32_t value = va_arg(e.args, uint32_t);
    const auto *d = reinterpret_cast<const unsigned char *>(va_arg(e.args, const char *));
    const int base = d[0];

    fmt_put_num(value, base, e.put, e.arg);
    if (value == 0)
        return;

    bool any = false;
    auto separator = [&] {
        e.out(any ? ',' : '<');
        any = true;
    };
    // Takes the pointer by reference and leaves it on the byte after the name, where the walk
    // expects the next entry.
    auto put_name = [&](const unsigned char *&p) {
        for (; is_name_byte(*p); ++p)
            e.out(static_cast<char>(*p));
    };

    // A base byte of 0 is the descriptor's terminator: there are no entries to walk.
    const unsigned char *p = d[0] == 0 ? d : d + 1;
    while (*p != 0) {
        const uint32_t bit = *p++;
        if (is_name_byte(*p)) {
            if (shift_right(value, bit - 1) & 1) {
                separator();
                put_name(p);
            } else {
                // The name of a clear bit must still be stepped over, or its letters would be read
                // as bit numbers.
                while (is_name_byte(*p))
                    ++p;
            }
        } else if (*p == 0) {
            break; // a bit number with no name or low bit after it ends the list
        } else {
            const uint32_t high = bit;
            const uint32_t low = *p++;
            separator();
            put_name(p);
            // high - low + 1 one bits. For 8 and 5 that is (2 << 3) - 1 = 15. For 32 and 1 the
            // shift yields 0 and the subtraction wraps to all ones, the full word.
            const uint32_t mask = shift_left(2, high - low) - 1;
            fmt_put_num(shift_right(value, low - 1) & mask, base, e.put, e.arg);
        }
    }
    if (any)
        e.out('>');
}

// Zero counts as one digit, matching fmt_put_num, which prints "0" for it.
int32_t hex_digit_count(uint32_t v) {
    int32_t n = 1;
    while (v >>= 4)
        ++n;
    return n;
}

// 't': with any 'l' the two halves as [low:high] hexadecimal groups; without, the fields
// U (bits 17-27) and A (bits 10-16) of the low half as U.A.
void put_split(engine &e, const conversion &cv) {
    // Takes a 64-bit argument with or without 'l', so the caller must always pass one.
    const uint64_t v = va_arg(e.args, uint64_t);
    const uint32_t low = static_cast<uint32_t>(v);
    const uint32_t high = static_cast<uint32_t>(v >> 32);

    if (cv.longs > 0) {
        // Two groups of eight digits and the colon make 17; the brackets add two.
        const int64_t natural = cv.alternate ? 19 : 17;
        if (cv.width > 0 && !cv.left)
            e.repeat(' ', cv.width - natural);
        if (cv.alternate)
            e.out('[');
        fmt_put_hex8(low, e.put, e.arg);
        e.out(':');
        fmt_put_hex8(high, e.put, e.arg);
        if (cv.alternate)
            e.out(']');
        if (cv.width > 0 && cv.left)
            e.repeat(' ', cv.width - natural);
        return;
    }

    const uint32_t upper = (low >> 17) & 0x7FF;
    const uint32_t lower = (low >> 10) & 0x7F;
    // n covers everything but the A digits, closing bracket included. When right-aligned, A is
    // given two columns, hence the n + 2 below. With U = 1, A = 5 and width 6, n is 2, so two pads
    // come first and one more follows the dot: "  1. 5", or "001.05" with zero padding.
    const int64_t n = hex_digit_count(upper) + 1 + (cv.alternate ? 2 : 0);
    const int64_t m = hex_digit_count(lower);
    const bool right_padded = !cv.left && cv.width > 0;

    if (right_padded && cv.pad == ' ')
        e.repeat(' ', cv.width - n - 2);
    if (cv.alternate)
        e.out('[');
    if (right_padded && cv.pad == '0')
        e.repeat('0', cv.width - n - 2);
    fmt_put_num(upper, 16, e.put, e.arg);
    e.out('.');
    if (right_padded && cv.width >= n + 2 && m == 1)
        e.out(cv.pad);
    fmt_put_num(lower, 16, e.put, e.arg);
    if (cv.alternate)
        e.out(']');
    if (cv.left)
        e.repeat(' ', cv.width - n - m);
}

// Parses the conversion after a '%' into cv and returns the conversion letter's place.
const char *parse_spec(engine &e, const char *f, conversion &cv) {
    cv = conversion{0, -1, false, ' ', 0, false, 0};
    // Flags may come in any order and repeat; '+' wins over ' ' whichever comes first.
    for (;; ++f) {
        if (*f == '#')
            cv.alternate = true;
        else if (*f == '-')
            cv.left = true;
        else if (*f == '+')
            cv.plus = '+';
        else if (*f == ' ')
            cv.plus = cv.plus ? cv.plus : ' ';
        else
            break;
    }
    if (*f == '0') {
        cv.pad = '0';
        ++f;
    }
    if (*f == '*') {
        int32_t w = va_arg(e.args, int32_t);
        if (w < 0) {
            cv.left = !cv.left;
            // Negated as unsigned because the most negative int has no positive counterpart. It
            // stays negative, and so pads nothing.
            w = static_cast<int32_t>(0u - static_cast<uint32_t>(w));
        }
        cv.width = w;
        ++f;
    } else {
        for (; is_digit(*f); ++f)
            cv.width = add_digit(cv.width, *f);
    }
    if (*f == '.') {
        ++f;
        if (*f == '*') {
            cv.precision = va_arg(e.args, int32_t);
            ++f;
        } else if (is_digit(*f)) {
            cv.precision = 0;
            for (; is_digit(*f); ++f)
                cv.precision = add_digit(cv.precision, *f);
        }
    }
    for (; *f == 'l'; ++f)
        ++cv.longs;
    return f;
}

} // namespace

extern "C" void _doformat(const char *format, va_list args, int radix, fmt_putc_fn put, void *arg) {
    engine e;
    e.put = put;
    e.arg = arg;
    e.radix = radix;
    // Works on a copy, so the caller's list is not advanced here. Every way out of the loop
    // reaches the va_end below.
    va_copy(e.args, args);

    const char *f = format;
    while (*f != 0) {
        if (*f != '%') {
            e.out(*f++);
            continue;
        }
        conversion cv;
        f = parse_spec(e, f + 1, cv);
        const char letter = *f;
        // The format ended inside a specification. Stopping here keeps f from stepping past the
        // terminator.
        if (letter == 0)
            break;
        ++f;
        switch (letter) {
        case 'd':
        case 'D':
            put_number(e, cv, 10, true);
            break;
        case 'u':
        case 'U':
            put_number(e, cv, 10, false);
            break;
        case 'o':
        case 'O':
            put_number(e, cv, 8, false);
            break;
        case 'x':
        case 'X':
            put_number(e, cv, 16, false);
            break;
        // Signed hexadecimal: -31 prints as -1f.
        case 'z':
        case 'Z':
            put_number(e, cv, 16, true);
            break;
        // Prints an unsigned number in the caller's radix; unlike the standard 'n', it stores
        // nothing. A radix of 0 gives base 10.
        case 'n':
        case 'N':
            put_number(e, cv, usable_base(e.radix), false);
            break;
        case 'r':
        case 'R':
            put_number(e, cv, usable_base(e.radix), true);
            break;
        // The prefix is written first, so the forced width of 8 covers the digits alone: 0x1000
        // prints as 0x00001000.
        case 'p':
            e.out('0');
            e.out('x');
            cv.pad = '0';
            cv.width = 8;
            put_number(e, cv, 16, false);
            break;
        case 'c':
            e.out(static_cast<char>(va_arg(e.args, int)));
            break;
        case 's':
            put_string(e, cv);
            break;
        case 'b':
        case 'B':
            put_bit_fields(e);
            break;
        case 't':
            put_split(e, cv);
            break;
        // An unknown letter prints itself and takes no argument of its own, which is also how "%%"
        // yields a percent sign.
        default:
            e.out(letter);
            break;
        }
    }
    va_end(e.args);
}
