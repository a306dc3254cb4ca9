// The command-line parser: tokens without '=' become argv, tokens with one envp, both in one
// heap block, the strings cut in place inside the loader's line.
#include "multiboot_test_support.h"

namespace {

using mbtest::arena_addr;
using mbtest::put_text;
using Strings = std::vector<std::string>;

// The line lives near the end of the arena, the heap below it.
constexpr uint32_t LINE_OFFSET = 0xE0000;

struct Parsed {
    int argc = -1;
    char **argv = nullptr;
    char **envp = nullptr;
};

Strings strings_of(char **v) {
    Strings out;
    for (; *v != nullptr; ++v)
        out.emplace_back(*v);
    return out;
}

class ParseCmdline : public testing::Test {
  protected:
    void SetUp() override {
        // The heap takes the arena below the line, with its guard free whatever an earlier
        // test stopped in.
        static lmm_region region;
        malloc_lmm_in_use = 0;
        lmm_clear(&malloc_lmm);
        lmm_add_region(&malloc_lmm, &region, arena_addr(0), LINE_OFFSET, 0, 0);
        lmm_add_free(&malloc_lmm, arena_addr(0), LINE_OFFSET);
    }

    Parsed parse(const multiboot_info &info) {
        Parsed p;
        mb_parse_cmdline(&info, &p.argc, &p.argv, &p.envp);
        return p;
    }

    static multiboot_info with_line(uint32_t address) {
        multiboot_info info{};
        info.flags = MULTIBOOT_MEMORY | MULTIBOOT_CMDLINE;
        info.cmdline = address;
        return info;
    }

    // Checks the shape every parse with a command line has: one _malloc block of
    // (argc + envc + 2) words, argv then null then envp then null.
    static void expect_one_block(const Parsed &p, size_t envc) {
        ASSERT_NE(p.argv, nullptr);
        EXPECT_EQ(p.envp, p.argv + p.argc + 1) << "envp starts right after argv's null";
        EXPECT_EQ(p.argv[p.argc], nullptr);
        EXPECT_EQ(p.envp[envc], nullptr);
        // _malloc keeps the requested size + 4 in the word before the block.
        const uint32_t header = reinterpret_cast<const uint32_t *>(p.argv)[-1];
        EXPECT_EQ(header, (p.argc + envc + 2) * 4 + 4);
    }
};

struct LineCase {
    const char *name;
    std::string line;
    Strings argv;
    Strings envp;

    friend void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }
};

class ParseCmdlineLines : public ParseCmdline, public testing::WithParamInterface<LineCase> {};

TEST_P(ParseCmdlineLines, SplitsTokensByKindInOrder) {
    const LineCase &c = GetParam();
    const Parsed p = parse(with_line(put_text(LINE_OFFSET, c.line)));

    EXPECT_EQ(p.argc, static_cast<int>(c.argv.size()));
    ASSERT_NE(p.argv, nullptr);
    EXPECT_EQ(strings_of(p.argv), c.argv);
    EXPECT_EQ(strings_of(p.envp), c.envp);
    expect_one_block(p, c.envp.size());

    // Every string points into the loader's line: nothing was copied.
    const uintptr_t line_begin = arena_addr(LINE_OFFSET);
    const uintptr_t line_end = line_begin + c.line.size();
    for (char **v : {p.argv, p.envp})
        for (; *v != nullptr; ++v) {
            EXPECT_GE(reinterpret_cast<uintptr_t>(*v), line_begin);
            EXPECT_LT(reinterpret_cast<uintptr_t>(*v), line_end);
        }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseCmdlineLines,
    testing::Values(
        LineCase{"KernelNameAfterAnAssignment", "a=1 b c", {"b", "c"}, {"a=1"}},
        LineCase{"ThreeTokens", "one two=2 three", {"one", "three"}, {"two=2"}},
        LineCase{"Empty", "", {}, {}}, LineCase{"OnlyDelimiters", " \f\n\r\t\v  \t", {}, {}},
        LineCase{"TabsLineFeedsAndRuns", "\tx\n\ny=1   z\r\v\fw=\t", {"x", "z"}, {"y=1", "w="}},
        LineCase{"LeadingEqualsIsEnvironment", "=x y", {"y"}, {"=x"}},
        LineCase{"OnlyAssignments", "a=1 b=2", {}, {"a=1", "b=2"}},
        LineCase{"EqualsInsideAToken", "x==y path=/a=b", {}, {"x==y", "path=/a=b"}},
        LineCase{"OneWord", "kernel", {"kernel"}, {}},
        LineCase{"QemuStyleTrailingSpace", "build/pagepoke ", {"build/pagepoke"}, {}},
        // Only the six whitespace characters split: not punctuation, not other control
        // characters, not bytes above 0x7F.
        LineCase{"NothingElseDelimits",
                 "a,b;c\x1c,d\x08,e\xa0,f g",
                 {"a,b;c\x1c,d\x08,e\xa0,f", "g"},
                 {}}),
    [](const testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

TEST_F(ParseCmdline, CutsTheLineInPlaceAtEachTokensFirstDelimiter) {
    const std::string line = "ab  c=d\t\te";
    const uint32_t address = put_text(LINE_OFFSET, line);
    parse(with_line(address));

    const std::string after(mbtest::arena_at(LINE_OFFSET), line.size() + 1);
    EXPECT_EQ(after, std::string("ab\0 c=d\0\te\0", line.size() + 1));
}

TEST_F(ParseCmdline, EmptyLineGivesTwoNullsInAnEightByteBlock) {
    const Parsed p = parse(with_line(put_text(LINE_OFFSET, "  ")));
    EXPECT_EQ(p.argc, 0);
    EXPECT_EQ(p.argv[0], nullptr) << "the kernel name is then null";
    EXPECT_EQ(p.envp[0], nullptr);
    EXPECT_EQ(reinterpret_cast<const uint32_t *>(p.argv)[-1], 8u + 4u);
}

// Without a command line (flag clear, or flag set with address 0) the static defaults come
// back and the heap is not touched; the record's cmdline field is never followed.
TEST_F(ParseCmdline, NoCommandLineGivesTheStaticDefaults) {
    multiboot_info flag_clear{};
    flag_clear.flags = MULTIBOOT_MEMORY;
    flag_clear.cmdline = arena_addr(LINE_OFFSET); // ignored: the flag is clear
    put_text(LINE_OFFSET, "not=read me");
    multiboot_info address_zero = with_line(0);

    const uint32_t free_before = mbtest::free_total(malloc_lmm);
    for (const multiboot_info &info : {flag_clear, address_zero}) {
        const Parsed p = parse(info);
        EXPECT_EQ(p.argc, 1);
        ASSERT_NE(p.argv, nullptr);
        EXPECT_EQ(strings_of(p.argv), Strings{"kernel"});
        EXPECT_EQ(p.envp, p.argv + 1) << "the empty environment is argv's terminating null";
        EXPECT_EQ(p.envp[0], nullptr);
    }
    EXPECT_EQ(mbtest::free_total(malloc_lmm), free_before);
    EXPECT_EQ(std::string(mbtest::arena_at(LINE_OFFSET)), "not=read me");
}

// 64 KiB of one- and three-letter tokens: far more pointers than the boot stack could hold
// (the vectors alone take 128 KiB), all in the right lists and order.
TEST_F(ParseCmdline, SixtyFourKibLineWithThousandsOfTokens) {
    std::string line;
    Strings want_argv;
    Strings want_envp;
    for (unsigned i = 0; line.size() < 0x10000 - 8; ++i) {
        const char letter = static_cast<char>('a' + i % 26);
        if (i % 3 == 2) {
            want_envp.push_back(std::string(1, letter) + "=" + std::string(1, letter));
            line += want_envp.back();
        } else {
            want_argv.emplace_back(1, letter);
            line += want_argv.back();
        }
        line += (i % 5 == 0) ? "\t" : " ";
    }
    line.resize(0x10000 - 1, ' '); // 64 KiB with the terminator
    ASSERT_GT(want_argv.size() + want_envp.size(), 20000u);

    const Parsed p = parse(with_line(put_text(LINE_OFFSET, line)));
    EXPECT_EQ(p.argc, static_cast<int>(want_argv.size()));
    EXPECT_EQ(strings_of(p.argv), want_argv);
    EXPECT_EQ(strings_of(p.envp), want_envp);
    expect_one_block(p, want_envp.size());
}

TEST_F(ParseCmdline, NoHeapForTheVectorsPanics) {
    lmm_clear(&malloc_lmm);
    const uint32_t address = put_text(LINE_OFFSET, "a b=c");
    multiboot_info info = with_line(address);
    int argc = -1;
    char **argv = nullptr;
    char **envp = nullptr;

    const Strings log = host::expect_stop([&] { mb_parse_cmdline(&info, &argc, &argv, &envp); });
    EXPECT_EQ(log, Strings(2, "No memory to parse command line"));
    EXPECT_EQ(argc, -1) << "nothing is written before the stop";
    EXPECT_EQ(argv, nullptr);
}

} // namespace
