// The output sinks: string buffers, the simulation log, the console line, printf's chunk,
// panic and the two checks, all observed through the recording simulator double.
#include <gtest/gtest.h>

#include "support/kernel.h"

// The failed checks below are expected to report this path instead of the test file's own.
#define KERNEL_SOURCE_PATH "lmm/lmm_free"
#include "console/assert.h"

namespace {

using Lines = std::vector<std::string>;

// ---- String sinks -------------------------------------------------------------------

constexpr unsigned char guard = 0xA5;

// The text has 9 characters, so sizes 9, 10 and 11 sit around the exact fit: 8, 9 and 9 characters
// stored. Size 5 stores "abcX" and a zero in buf[4], yet the result is still 9.
TEST(StringSinks, SnprintfStoresAtMostSizeMinusOneAndCountsEverything) {
    const std::string text = "abcXYZdef";
    for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, text.size(), text.size() + 1,
                        text.size() + 2, size_t{64}}) {
        SCOPED_TRACE("size " + std::to_string(size));
        unsigned char buf[80];
        std::memset(buf, guard, sizeof buf);
        const int n = kernel_snprintf(reinterpret_cast<char *>(buf), size, "abc%sdef", "XYZ");
        EXPECT_EQ(n, 9);
        const size_t stored = size == 0 ? 0 : std::min(size - 1, text.size());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), stored), text.substr(0, stored));
        // Counts the terminator as well, except at size 0, where not even that may be written. The
        // bytes from here on must still hold the guard.
        const size_t touched = size == 0 ? 0 : stored + 1;
        if (size != 0)
            EXPECT_EQ(buf[stored], 0);
        for (size_t i = touched; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], guard) << "byte " << i << " written";
    }
}

// Turns a variadic call into the va_list that kernel_vsnprintf takes.
int call_vsnprintf(char *dest, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = kernel_vsnprintf(dest, size, format, args);
    va_end(args);
    return n;
}

TEST(StringSinks, VsnprintfAndSprintfOverTheSameText) {
    char buf[32];
    EXPECT_EQ(call_vsnprintf(buf, 5, "%d-%s", 1234, "xyz"), 8);
    EXPECT_STREQ(buf, "1234");
    EXPECT_EQ(kernel_sprintf(buf, "abc%sdef", "XYZ"), 9);
    EXPECT_STREQ(buf, "abcXYZdef");
    // A zero byte from 'c' is stored and counted like any other character.
    std::memset(buf, guard, sizeof buf);
    EXPECT_EQ(kernel_sprintf(buf, "a%cb", 0), 3);
    // The length is given because a C string comparison would end at the first zero; the fourth
    // byte is the terminator.
    EXPECT_EQ(std::string(buf, 4), std::string("a\0b\0", 4));
}

// With a limit of 2, 'a' and 'b' are stored and the cursor stays at buf + 2, while the count goes
// on to 4. The callback writes no terminator: buf[2] keeps its 'x'.
TEST(StringSinks, SinkCallbackStopsStoringAtTheLimit) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    string_sink sink{buf, 0, 2};
    for (int c : {'a', 'b', 'c', 'd'})
        string_sink_put(&sink, c);
    EXPECT_EQ(sink.count, 4u);
    EXPECT_EQ(sink.cursor, buf + 2);
    EXPECT_EQ(std::string(buf, 4), "abxx");
}

// ---- The simulation log -------------------------------------------------------------

TEST(SimulationLog, OneSimulatorCallPerLineCutAt254) {
    const std::string long_text(300, 'x');
    kernel_printf("%s", ""); // nothing reaches the log without a '\n'
    log_printf("x=%d", 3);
    log_printf("%s", long_text.c_str());
    // The first 254 characters fill the line exactly, so the "b" is the one that is cut.
    log_printf("%s%s", std::string(254, 'a').c_str(), "b");
    log_printf("");
    EXPECT_EQ(host::log_lines(),
              (Lines{"x=3", long_text.substr(0, 254), std::string(254, 'a'), ""}));
    for (const host::SimCall &c : host::sim_calls()) {
        EXPECT_EQ(c.op, SIM_CALL_BASE + 2);
        EXPECT_NE(c.arg1, 0u);
    }
}

// ---- The console line ---------------------------------------------------------------

std::string console_content() {
    // Takes the length from the cursor, not from a terminator, so zero bytes held in the line show
    // up in the result.
    return std::string(console_line, console_line_cursor);
}

TEST(ConsoleLine, NewlineLogsTheLineWithoutItAndEmptiesIt) {
    for (char c : std::string("ab\ncd"))
        console_putbyte(c);
    EXPECT_EQ(host::log_lines(), Lines{"ab"});
    EXPECT_EQ(console_content(), "cd");
    console_putbyte('\n');
    // The line is already empty here, and a newline still logs it as an empty line.
    console_putbyte('\n');
    EXPECT_EQ(host::log_lines(), (Lines{"ab", "cd", ""}));
    EXPECT_EQ(console_line_cursor, console_line);
}

// Of 1100 characters the last 77 are dropped, not wrapped round: index 1022 still holds 'i', since
// 1022 % 26 is 8. The newline gets through although the line is full, and empties it.
TEST(ConsoleLine, KeepsAt1023CharactersAndTheLogCutsTo254) {
    for (int i = 0; i < 1100; ++i)
        kernel_putchar('a' + i % 26);
    EXPECT_EQ(console_line_cursor, console_line + 1023);
    EXPECT_EQ(console_line[1022], 'a' + 1022 % 26);
    kernel_putchar('\n');
    std::string expected;
    for (int i = 0; i < 254; ++i)
        expected += char('a' + i % 26);
    EXPECT_EQ(host::log_lines(), Lines{expected});
    EXPECT_EQ(console_line_cursor, console_line);
}

// For the same byte kernel_putchar gives the unsigned value 233, console_putbyte the signed one,
// 233 - 256 = -23.
TEST(ConsoleLine, ResultsOfPutbyteAndPutchar) {
    EXPECT_EQ(kernel_putchar(0xE9), 233);
    EXPECT_EQ(console_putbyte(0xE9), -23);
    EXPECT_EQ(kernel_putchar(0x141), 0x41); // only the low byte counts
    // The literal is split so that the "A" is not read as one more hex digit of the escape.
    EXPECT_EQ(console_content(), "\xe9\xe9"
                                 "A");
}

TEST(ConsoleLine, PutbytesWritesExactlyLengthBytes) {
    console_putbytes("xyz", -1);
    console_putbytes("xyz", 0);
    EXPECT_EQ(console_content(), "");
    // Five bytes are 'a', 'b', the newline, 'c' and 'd'; "ef" is never written.
    console_putbytes("ab\ncdef", 5);
    EXPECT_EQ(host::log_lines(), Lines{"ab"});
    EXPECT_EQ(console_content(), "cd");
}

TEST(ConsoleLine, PutsAddsTheLineEnd) {
    EXPECT_EQ(kernel_puts(""), 0);
    kernel_putchar('p');
    kernel_puts("q");
    EXPECT_EQ(host::log_lines(), (Lines{"", "pq"}));
}

// ---- printf and its chunk -----------------------------------------------------------

TEST(Printf, LinesReachTheLogWholeWhateverTheChunking) {
    // 127, 128 and 129 lie around the 128 characters a chunk holds; 300 needs several chunks and
    // also passes the log's cut.
    const std::string s127(127, 'x'), s128(128, 'y'), s129(129, 'z'), s300(300, 'w');
    const struct {
        std::string text;
        Lines logged;
    } cases[] = {
        {"no line end", {}},
        {"one\n", {"one"}},
        {"one\ntwo\n\n", {"one", "two", ""}},
        {s127 + "\n", {s127}},
        {s128 + "\n", {s128}},
        {s129 + "\n", {s129}},
        {s300 + "\n", {s300.substr(0, 254)}},
        {s128 + s128 + "ab\nc", {(s128 + s128).substr(0, 254)}},
    };
    for (const auto &c : cases) {
        // Without this, "no line end" would still wait in the console line and stand before "one"
        // in the next case.
        host::reset();
        EXPECT_EQ(kernel_printf("%s", c.text.c_str()), 0);
        EXPECT_EQ(host::log_lines(), c.logged) << c.text.size() << " characters";
    }
    // The chunk is always emptied: what had no '\n' waits in the console line.
    EXPECT_EQ(console_content(), "c");
}

// The zero byte takes a place in the console line like any other, but the logged text is read as a
// C string, so "cd" does not show.
TEST(Printf, AZeroByteGoesThroughAndEndsTheLoggedLine) {
    kernel_printf("ab%ccd\n", 0);
    EXPECT_EQ(host::log_lines(), Lines{"ab"});
}

// Filling the chunk does not flush it; the next character does, and goes out with the 128 held
// before it. A zero byte flushes at once and is itself written out.
TEST(Printf, ChunkPutFlushesOnAZeroByteAndWhenFull) {
    printf_chunk chunk;
    chunk.count = 0;
    for (int i = 0; i < 128; ++i)
        printf_chunk_put(&chunk, 'k');
    EXPECT_EQ(chunk.count, 128u);
    EXPECT_EQ(console_content(), "");
    printf_chunk_put(&chunk, 'l'); // full: the held 128 and then this one go out
    EXPECT_EQ(chunk.count, 0u);
    EXPECT_EQ(console_content(), std::string(128, 'k') + "l");
    printf_chunk_put(&chunk, 'm');
    printf_chunk_put(&chunk, 0);
    EXPECT_EQ(chunk.count, 0u);
    EXPECT_EQ(console_content(), std::string(128, 'k') + "lm" + std::string(1, '\0'));
}

// ---- panic, ASSERT, AFFIRM ----------------------------------------------------------

TEST(Panic, LogsTheMessageTwiceWithInterruptsDisabled) {
    // Every test starts with interrupts disabled, so without this the check below would hold even
    // if panic left them alone.
    x86_enable_interrupts();
    const Lines lines = host::expect_stop([] { panic("boom %d %s", 7, "x"); });
    EXPECT_EQ(lines, (Lines{"boom 7 x", "boom 7 x"}));
    EXPECT_FALSE(host::interrupts_enabled());
    EXPECT_EQ(host::stops(), 1u);
}

// Shows where the two copies come from: the first goes straight to the log, the second through the
// console line, where it joins the text still waiting there.
TEST(Panic, PendingConsoleTextStandsBeforeTheSecondCopy) {
    kernel_printf("pending: ");
    EXPECT_TRUE(host::log_lines().empty());
    const Lines lines = host::expect_stop([] { panic("Not a guest?"); });
    EXPECT_EQ(lines, (Lines{"Not a guest?", "pending: Not a guest?"}));
}

// Stores the number of the line that holds the check before it runs, as the check does not return.
// The two statements must stay on adjacent lines: anything put between them makes the expected
// number wrong.
void failing_assert(unsigned *line) {
    *line = __LINE__ + 1;
    ASSERT(1 + 1 == 3);
}

// The same adjacency rule holds here as in failing_assert.
void failing_affirm(unsigned *line) {
    *line = __LINE__ + 1;
    AFFIRM(sizeof(int) == 3);
}

TEST(Checks, FailedChecksPanicWithPathLineAndExpression) {
    unsigned line = 0;
    const Lines a = host::expect_stop([&] { failing_assert(&line); });
    const std::string am =
        "lmm/lmm_free:" + std::to_string(line) + ": failed assertion `1 + 1 == 3'";
    EXPECT_EQ(a, (Lines{am, am}));

    const Lines f = host::expect_stop([&] { failing_affirm(&line); });
    const std::string fm =
        "lmm/lmm_free:" + std::to_string(line) + ": failed affirmation `sizeof(int) == 3'";
    EXPECT_EQ(f, (Lines{fm, fm}));
}

// The increments would expose a macro that evaluates its expression twice, or not at all.
TEST(Checks, HoldingChecksEvaluateOnceAndContinue) {
    int evaluated = 0;
    ASSERT(++evaluated == 1);
    AFFIRM(++evaluated == 2);
    EXPECT_EQ(evaluated, 2);
    EXPECT_TRUE(host::log_lines().empty());
    EXPECT_EQ(host::stops(), 0u);
}

} // namespace
