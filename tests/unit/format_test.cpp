// The format engine: where it agrees with the host C library, its deliberate differences,
// its own conversions ('z', 'n', 'r', 'p', 'b', 't'), and the two number helpers.
#include <gtest/gtest.h>

#include <climits>

#include "support/kernel.h"

namespace {

void append(void *out, int c) {
    static_cast<std::string *>(out)->push_back(static_cast<char>(c));
}

std::string engine_radix(int radix, const char *format, ...) {
    std::string out;
    va_list args;
    va_start(args, format);
    _doformat(format, args, radix, append, &out);
    va_end(args);
    return out;
}

#define engine(...) engine_radix(0, __VA_ARGS__)

std::string libc(const char *format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

struct Row {
    const char *call;
    std::string expected;
    std::string actual;
};
// A row names the call it makes, so a failure shows the format and the arguments.
#define ROW(expected, ...)                                                                         \
    Row {                                                                                          \
#__VA_ARGS__, expected, __VA_ARGS__                                                        \
    }

void check(const std::vector<Row> &rows) {
    for (const Row &r : rows)
        EXPECT_EQ(r.actual, r.expected) << r.call;
}

// ---- Agreement with the host C library ----------------------------------------------

struct IntCase {
    const char *format;
    int32_t value;
};

TEST(FormatEngine, AgreesWithLibcOn32BitIntegers) {
    const IntCase cases[] = {
        {"%d", 0},        {"%d", -42},        {"%d", INT_MIN}, {"%d", INT_MAX}, {"%5d", -42},
        {"%05d", -42},    {"%-5d|", 42},      {"%+d", 42},     {"% d", 42},     {"%+ d", 42},
        {"% +d", 42},     {"%+5d", -3},       {"%3d", 12345},  {"%ld", -3},     {"%u", -1},
        {"%10u|", 7},     {"%o", 8},          {"%#o", 8},      {"%#05o", 8},    {"%#o", 0},
        {"%x", -1},       {"%x", 0x1234abcd}, {"%#x", 0},      {"%#x", 255},    {"%#010x", 255},
        {"%-#10x|", 255}, {"%08x", 0xbeef},   {"%+x", 3},      {"% u", 3},      {"%x%%%d", 17},
        {"a%cb", 'Z'},
    };
    for (const IntCase &c : cases)
        EXPECT_EQ(engine(c.format, c.value, 99), libc(c.format, c.value, 99)) << c.format;
}

TEST(FormatEngine, AgreesWithLibcOn64BitIntegers) {
    const struct {
        const char *format;
        uint64_t value;
    } cases[] = {
        {"%lld", uint64_t(-5)},
        {"%lld", uint64_t(INT64_MIN)},
        {"%llu", 1ull << 63},
        {"%llu", UINT64_MAX},
        {"%llx", 0x9abcdef012345678ull},
        {"%#llo", 01234567012345670ull},
        {"%20llu|", 42},
        {"%-+20lld|", 42},
    };
    for (const auto &c : cases)
        EXPECT_EQ(engine(c.format, c.value), libc(c.format, c.value)) << c.format;
}

TEST(FormatEngine, AgreesWithLibcOnStrings) {
    const struct {
        const char *format;
        const char *value;
    } cases[] = {
        {"%s", "abc"},   {"%s", ""},      {"%5s|", "abc"},  {"%-5s|", "abc"},  {"%2s", "abcdef"},
        {"%.2s", "abc"}, {"%.0s", "abc"}, {"%5.1s|", "ab"}, {"%-5.1s|", "ab"}, {"%.9s", "abc"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(engine(c.format, c.value), libc(c.format, c.value)) << c.format;
}

TEST(FormatEngine, StarWidthAndPrecisionAgreeWithLibcWhereDefined) {
    EXPECT_EQ(engine("%*d|", 6, 42), libc("%*d|", 6, 42));
    EXPECT_EQ(engine("%*d|", -5, 42), libc("%*d|", -5, 42));
    EXPECT_EQ(engine("%.*s|", 2, "abc"), libc("%.*s|", 2, "abc"));
    EXPECT_EQ(engine("%*.*s|", 6, 1, "abc"), libc("%*.*s|", 6, 1, "abc"));
}

// ---- Deliberate differences and the engine's own rules ------------------------------

TEST(FormatEngine, DeliberateDifferencesFromLibc) {
    check({
        ROW("ff", engine("%X", 255)), // one lower-case digit table
        ROW("-7 4294967295 17", engine("%D %U %O", -7, -1, 15)),
        ROW("00042", engine("%-05d", 42)),     // the '0' pad always fills on the left
        ROW("   42", engine("%-*d", -5, 42)),  // a negative '*' width toggles '-'
        ROW("-5d", engine("%0-5d")),           // '-' after '0' is the letter
        ROW("abc", engine("%.s", "abc")),      // '.' without digits leaves it unset
        ROW("abc", engine("%.*s", -1, "abc")), // -1 is unset
        ROW("", engine("%.*s", -2, "abc")),    // any other negative prints nothing
        ROW("", engine("%s", static_cast<char *>(nullptr))),
        ROW("     |", engine("%5s|", static_cast<char *>(nullptr))),
        ROW("x", engine("%5c", 'x')),     // width is ignored by 'c'
        ROW("-3", engine("%ld", -3, 77)), // one 'l' is still 32 bits
        ROW("%", engine("%%")),
        ROW("%", engine("%5%")),
        ROW("i q C", engine("%i %q %C")), // unknown letters take no argument
        ROW("q", engine("%-#+08.3lq")),
        ROW("hd", engine("%hd", 5)), // 'h' is not a length prefix
        ROW("\xe9", engine("%\xe9")),
    });
}

TEST(FormatEngine, PointerConversion) {
    check({
        ROW("0x00001234", engine("%p", 0x1234)),
        ROW("0x00001234", engine("%20p", 0x1234)), // width replaced by 8
        ROW("0x00001234", engine("%-20p", 0x1234)),
        ROW("0x00000000", engine("%p", 0)),
        ROW("0x0x001234", engine("%#p", 0x1234)), // a second prefix, two zeros fewer
        ROW("0x00000000", engine("%#p", 0)),
        ROW("0x123456789", engine("%llp", 0x123456789ull)),
    });
}

TEST(FormatEngine, SignedHexAndRadixConversions) {
    check({
        ROW("2a 2a", engine("%z %Z", 42, 42)),
        ROW("-0x2a", engine("%#z", -42)),
        ROW("+2a", engine("%+z", 42)),
        ROW("2au", engine("%zu", 42)), // 'z' is a conversion, not a size
        ROW("ff -5", engine_radix(16, "%n %r", 255, -5)),
        ROW("0xff -0x5", engine_radix(16, "%#n %#r", 255, -5)),
        ROW("ff", engine_radix(16, "%N", 255)),
        ROW("010 -101", engine_radix(8, "%#N %R", 8, -65)),
        ROW("101 -11", engine_radix(2, "%n %#r", 5, -3)), // no prefix outside bases 8 and 16
        ROW(std::string(64, '1'), engine_radix(2, "%lln", UINT64_MAX)),
        ROW("11112220022122120101211020120210210211220", engine_radix(3, "%lln", UINT64_MAX)),
        // A radix outside 2 to 16 prints in base 10.
        ROW("255 -5", engine_radix(0, "%n %r", 255, -5)),
        ROW("255", engine_radix(17, "%n", 255)),
        ROW("255", engine_radix(-16, "%n", 255)),
        ROW("18446744073709551615", engine_radix(1, "%lln", UINT64_MAX)),
    });
}

TEST(FormatEngine, BitFieldConversion) {
    const char *desc = "\x10\x01ONE\x02TWO\x08\x05"
                       "FIELD\x20TOP";
    const char *bits_only = "\x0a\x01"
                            "A\x02"
                            "B";
    check({
        ROW("3<ONE,TWO,FIELD0>", engine("%b", 3, desc)),
        ROW("80000000<FIELD0,TOP>", engine("%b", 0x80000000u, desc)),
        ROW("f0<FIELDf>", engine("%B", 0xf0, desc)),
        ROW("0", engine("%b", 0, desc)),
        ROW("4", engine("%b", 4, bits_only)),           // no bit set, no field: no list
        ROW("3<A,B>|", engine("%-10b|", 3, bits_only)), // width is ignored by 'b'
        ROW("3<A,B>|", engine("%10b|", 3, bits_only)),
        // A field of all 32 bits is masked with all ones; a field may have no name.
        ROW("4294967295<ALL4294967295>", engine("%b", 0xffffffffu,
                                                "\x0a\x20\x01"
                                                "ALL")),
        ROW("1100<11>", engine("%b", 12, "\x02\x04\x03")),
        // A bit number followed by the terminator ends the list.
        ROW("3<ONE>", engine("%b", 3, "\x10\x01ONE\x02")),
        // A base byte outside 2 to 16 prints in base 10; an empty descriptor has no list.
        ROW("5", engine("%b", 5, "")),
        ROW("255<X255>", engine("%b", 255, "\x11\x08\x01X")),
        ROW("255<X255>", engine("%b", 255, "\x01\x08\x01X")),
        // Bit numbers beyond 32 name bits that do not exist; a field whose low bit is
        // above its high bit is masked with all ones.
        ROW("7<F0,W0>", engine("%b", 7,
                               "\x0a\x80"
                               "Z\xa0\x90"
                               "F\x01\x05"
                               "W")),
    });
}

uint64_t split(uint32_t upper, uint32_t lower, uint32_t other_bits = 0) {
    return (upper << 17) | (lower << 10) | other_bits;
}

TEST(FormatEngine, SplitConversion) {
    const uint64_t halves = 0x2222222211111111ull;
    check({
        ROW("11111111:22222222", engine("%lt", halves)),
        ROW("[11111111:22222222]", engine("%#lt", halves)),
        ROW("        11111111:22222222", engine("%025lt", halves)), // '0' pads with spaces
        ROW("11111111:22222222   |", engine("%-20lt|", halves)),
        ROW("1a3.7", engine("%t", split(0x1a3, 7, 0x3ff) | (0xfull << 28))),
        ROW("    1a3. 7", engine("%10t", split(0x1a3, 7))),
        ROW("[001a3.07]", engine("%#010t", split(0x1a3, 7))),
        ROW("1a3.7     |", engine("%-10t|", split(0x1a3, 7))),
        ROW("1a3.7", engine("%5t", split(0x1a3, 7))),
        ROW("1a3.07", engine("%06t", split(0x1a3, 7))),
        ROW("2a. 0", engine("%5t", split(0x2a, 0))),
        ROW("    0.7f", engine("%8t", split(0, 0x7f))),
        ROW("7ff.7f", engine("%t", ~0ull)),
        ROW("  [7ff.7f]", engine("%#10t", ~0ull)),
    });
}

TEST(FormatEngine, SpecificationCutShortByTheEndPrintsNothingMore) {
    check({
        ROW("", engine("")),
        ROW("abc", engine("abc%")),
        ROW("abc", engine("abc%-#+ 012")),
        ROW("abc", engine("abc%08.3ll")),
        ROW("abc", engine("abc%*.*", 5, 3)),
        ROW("abc", engine("abc%.")),
    });
}

TEST(FormatEngine, DeliversBytesWidenedAsSignedCharsAndZeroBytesToo) {
    std::vector<int> seen;
    auto record = [](void *out, int c) { static_cast<std::vector<int> *>(out)->push_back(c); };
    auto run = [&](const char *format, ...) {
        va_list args;
        va_start(args, format);
        _doformat(format, args, 0, record, &seen);
        va_end(args);
    };
    run("\xe9%c%c%s", 0xE9, 0, "\x80");
    EXPECT_EQ(seen, (std::vector<int>{-23, -23, 0, -128}));
}

TEST(FormatEngine, WidthAndPrecisionDigitsAccumulateInTheirOwnFields) {
    check({
        ROW("0000000042", engine("%010.3d", 42)), // precision is ignored by numbers
        ROW("       abc", engine("%10.5s", "abc")),
        ROW("ab        |", engine("%-10.2s|", "abc")),
        ROW("0000000042", engine("%0010d", 42)),
    });
}

TEST(FormatHelpers, PutNumAndPutHex8) {
    auto num = [](uint32_t v, int base) {
        std::string out;
        fmt_put_num(v, base, append, &out);
        return out;
    };
    auto hex8 = [](uint32_t v) {
        std::string out;
        fmt_put_hex8(v, append, &out);
        return out;
    };
    check({
        ROW("0", num(0, 16)),
        ROW("deadbeef", num(0xdeadbeef, 16)),
        ROW(std::string(32, '1'), num(0xffffffff, 2)),
        ROW("4294967295", num(0xffffffff, 10)),
        ROW("4294967295", num(0xffffffff, 0)), // outside 2 to 16: base 10
        ROW("4294967295", num(0xffffffff, 99)),
        ROW("00000000", hex8(0)),
        ROW("0000abcd", hex8(0xabcd)),
        ROW("fedcba98", hex8(0xfedcba98)),
    });
}

} // namespace
