// strlen, strchr, strtok, memcpy and bcopy; and proof that the host's routines of the same
// names are still the C library's inside the test program.
#include <gtest/gtest.h>

#include <numeric>

#include "support/kernel.h"

namespace {

TEST(String, Strlen) {
    EXPECT_EQ(kernel_strlen(""), 0u);
    EXPECT_EQ(kernel_strlen("a"), 1u);
    EXPECT_EQ(kernel_strlen("abc\0def"), 3u);
    EXPECT_EQ(kernel_strlen("\xff\x80"), 2u);
}

TEST(String, StrchrFindsTheTerminatorAndComparesSignedBytes) {
    const char *s = "ab\xe9"
                    "c";
    EXPECT_EQ(kernel_strchr(s, 'a'), s);
    EXPECT_EQ(kernel_strchr(s, 'c'), s + 3);
    EXPECT_EQ(kernel_strchr(s, 0), s + 4);
    EXPECT_EQ(kernel_strchr(s, 'z'), nullptr);
    EXPECT_EQ(kernel_strchr("", 'a'), nullptr);
    EXPECT_EQ(kernel_strchr(s, -23), s + 2);
    EXPECT_EQ(kernel_strchr(s, 0xE9), nullptr);
    EXPECT_EQ(kernel_strchr(s, 'a' + 256), nullptr); // the full int is compared
}

std::vector<std::string> tokens(char *s, const char *delim) {
    std::vector<std::string> out;
    for (char *t = kernel_strtok(s, delim); t != nullptr; t = kernel_strtok(nullptr, delim))
        out.emplace_back(t);
    return out;
}

TEST(String, StrtokSplitsInPlace) {
    const struct {
        const char *text;
        const char *delim;
        std::vector<std::string> expected;
    } cases[] = {
        {"  a  b ", " ", {"a", "b"}},
        {"", " ", {}},
        {"   ", " ", {}},
        {"whole", " ", {"whole"}},
        {"a=1 b\tc", " \t", {"a=1", "b", "c"}},
        {",,x,,y", ",", {"x", "y"}},
        {"abc", "", {"abc"}},
    };
    for (const auto &c : cases) {
        std::string buf(c.text);
        buf.push_back('\0');
        EXPECT_EQ(tokens(buf.data(), c.delim), c.expected) << '"' << c.text << '"';
        EXPECT_EQ(kernel_strtok(nullptr, c.delim), nullptr) << "used up stays used up";
    }
}

TEST(String, StrtokOverwritesOnlyTheFirstDelimiterAfterEachToken) {
    char s[] = "  a  b ";
    char *a = kernel_strtok(s, " ");
    EXPECT_EQ(a, s + 2);
    EXPECT_EQ(std::string(s, sizeof s), std::string("  a\0 b \0", 8));
    char *b = kernel_strtok(nullptr, " ");
    EXPECT_EQ(b, s + 5);
    EXPECT_EQ(std::string(s, sizeof s), std::string("  a\0 b\0\0", 8));
    EXPECT_EQ(kernel_strtok(nullptr, " "), nullptr);
}

TEST(String, StrtokStopsAtTheTerminatorOfAFinalToken) {
    // The token runs to the end: the next call must not look past the terminator, which
    // here is followed by more text that a faulty tokenizer would hand out.
    char s[] = "end\0hidden";
    EXPECT_STREQ(kernel_strtok(s, " "), "end");
    EXPECT_EQ(kernel_strtok(nullptr, " "), nullptr);
    // A string of delimiters only clears the saved position at once.
    char t[] = "next one";
    EXPECT_STREQ(kernel_strtok(t, " "), "next");
    char d[] = "   ";
    EXPECT_EQ(kernel_strtok(d, " "), nullptr);
    EXPECT_EQ(kernel_strtok(nullptr, " "), nullptr);
}

// Copies within one buffer; the expected bytes are what memmove gives: the destination
// receives what the source held before the copy.
struct CopyCase {
    size_t dest, src, n;
};

const CopyCase copy_cases[] = {
    {1, 0, 5},                                        // destination one above: backward
    {0, 1, 5},                                        // destination below, overlapping: forward
    {3, 0, 17}, {0, 3, 17}, {0, 40, 13}, {40, 0, 13}, // disjoint, with words and bytes
    {5, 5, 10},                                       // the same place: nothing to do
    {7, 2, 0},                                        // nothing at all
    {2, 9, 1},  {9, 2, 4},  {0, 4, 8},   {4, 0, 8},   {1, 2, 31},
};

template <typename Copy> void check_copies(Copy copy) {
    for (const CopyCase &c : copy_cases) {
        unsigned char buf[64], expected[64];
        std::iota(buf, buf + sizeof buf, 1);
        std::memcpy(expected, buf, sizeof buf);
        std::memmove(expected + c.dest, expected + c.src, c.n);
        copy(buf + c.dest, buf + c.src, c.n);
        EXPECT_EQ(std::vector<unsigned char>(buf, buf + 64),
                  std::vector<unsigned char>(expected, expected + 64))
            << "dest " << c.dest << " src " << c.src << " n " << c.n;
    }
}

TEST(Memory, MemcpyHandlesEveryOverlap) {
    check_copies([](void *d, const void *s, size_t n) { EXPECT_EQ(kernel_memcpy(d, s, n), d); });
}

TEST(Memory, BcopyIsMemcpyWithTheArgumentsSwapped) {
    check_copies([](void *d, const void *s, size_t n) { kernel_bcopy(s, d, n); });
}

TEST(Memory, CountWithTheTopBitSetCopiesNothing) {
    unsigned char buf[64];
    std::iota(buf, buf + sizeof buf, 1);
    const std::vector<unsigned char> before(buf, buf + 64);
    kernel_memcpy(buf, buf + 32, 0x80000000u); // forward
    kernel_memcpy(buf + 1, buf, 0x80000004u);  // backward
    kernel_bcopy(buf + 32, buf, 0xFFFFFFFFu);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 64), before);
}

// ---- The host keeps its own routines ------------------------------------------------

TEST(HostNames, TheHostRoutinesAreTheCLibrarysAndTheKernelsAreSeparate) {
    // The C library's formatting: upper-case hex and a precision for numbers.
    char buf[32];
    EXPECT_EQ(snprintf(buf, sizeof buf, "%X %.3d", 255, 7), 6);
    EXPECT_STREQ(buf, "FF 007");
    EXPECT_EQ(sprintf(buf, "%X", 255), 2);
    EXPECT_EQ(kernel_snprintf(buf, sizeof buf, "%X %.3d", 255, 7), 4);
    EXPECT_STREQ(buf, "ff 7");
    // The C library's strchr converts the character to char; the kernel's compares ints.
    const char *s = "\xe9";
    EXPECT_EQ(strchr(s, 0xE9), s);
    EXPECT_EQ(kernel_strchr(s, 0xE9), nullptr);
    // The host's output functions write to stdout, never to the simulation log.
    EXPECT_GT(printf("%s", "host printf\n"), 0);
    EXPECT_GE(puts("host puts"), 0);
    EXPECT_EQ(putchar('\n'), '\n');
    EXPECT_TRUE(host::log_lines().empty());
    kernel_printf("kernel printf\n");
    EXPECT_EQ(host::log_lines(), std::vector<std::string>{"kernel printf"});
    // strtok keeps separate saved positions.
    char a[] = "x y", b[] = "p q";
    EXPECT_STREQ(strtok(a, " "), "x");
    EXPECT_STREQ(kernel_strtok(b, " "), "p");
    EXPECT_STREQ(strtok(nullptr, " "), "y");
    EXPECT_STREQ(kernel_strtok(nullptr, " "), "q");
}

} // namespace
