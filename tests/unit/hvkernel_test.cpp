// hvkernel's machine-free pieces: numbers and words of its command line and the ELF
// loader's checks (the naming of instructions is the rule book's: hv_rules_test.cpp).
#include <gtest/gtest.h>

#include "support/kernel.h"

#include "elf_load.h"
#include "hvk.h"

namespace {

// Table-driven: the same text can appear under both settings of the suffix switch, as "32M" does,
// which is 32 shifted left by 20 with suffixes allowed and refused without. The limit is 32 bits
// after scaling: 3G is 0xC0000000 and fits, while 4G is exactly 2^32 and is refused rather than
// wrapped to 0.
TEST(HvkernelNumbers, ParseSizesAndAddresses) {
    struct Case {
        const char *text;
        bool suffixes, ok;
        // The expected result, read only when ok is true; the 0 in the refused rows is a filler.
        uint32_t value;
    } cases[] = {
        {"4096", false, true, 4096},
        {"0x2000000", false, true, 0x2000000},
        {"0XfbFFffFF", false, true, 0xFBFFFFFF},
        {"32M", true, true, 32u << 20},
        {"512k", true, true, 512u << 10},
        {"1G", true, true, 1u << 30},
        {"3G", true, true, 3u << 30},
        {"4G", true, false, 0},
        {"4294967295", false, true, 0xFFFFFFFF},
        {"4294967296", false, false, 0},
        {"0x100000000", false, false, 0},
        {"32M", false, false, 0},
        {"32Q", true, false, 0},
        {"32MM", true, false, 0},
        {"M", true, false, 0},
        {"", false, false, 0},
        {"0x", false, false, 0},
        {"12 ", false, false, 0},
        {"-1", false, false, 0},
    };
    for (const Case &c : cases) {
        // A marker no accepted row yields, so the second check below also proves that a refused
        // text leaves the caller's variable as it was.
        uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(hvk_parse_number(c.text, &v, c.suffixes), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 0xDEADBEEF) << c.text;
    }
}

// Covers the first word being a path, a foreign word between its own, a doubled space and a
// repeated hvbug. The given flags matter because frames=0 is a valid request that the number alone
// could not tell from an absent word.
TEST(HvkernelCmdline, WordsSetTheConfigurationAndOthersAreLeft) {
    hvk_config c;
    char why[200] = "";
    ASSERT_TRUE(hvk_parse_cmdline("build/hvkernel guestmem=48M frames=0 maxvaddr=0x6FFFFFFF "
                                  "hvbug=stale-tlb boot=qemu hvbug=early-fault  hvbug=stale-tlb",
                                  &c, why, sizeof why));
    EXPECT_STREQ(why, "");
    EXPECT_EQ(c.guestmem, 48u << 20);
    EXPECT_TRUE(c.guestmem_given);
    EXPECT_TRUE(c.frames_given);
    EXPECT_EQ(c.frames, 0u);
    EXPECT_EQ(c.maxvaddr, 0x6FFFFFFFu);
    // Bugs gather by OR: stale-tlb is named twice and still contributes one bit, where adding
    // would have carried into another.
    EXPECT_EQ(c.bugs, hvk_bug_bit(hv_bug::stale_tlb) | hvk_bug_bit(hv_bug::early_fault));
    EXPECT_FALSE(c.list_bugs);
    EXPECT_TRUE(host::log_lines().empty());

    // An empty command line is accepted and leaves the defaults: 32 MiB, and a highest address of
    // 0xFBFFFFFF, the last one below the hypervisor's area at 0xFC000000.
    hvk_config d;
    ASSERT_TRUE(hvk_parse_cmdline("", &d, why, sizeof why));
    EXPECT_EQ(d.guestmem, 32u << 20);
    EXPECT_FALSE(d.guestmem_given);
    EXPECT_FALSE(d.frames_given);
    EXPECT_EQ(d.maxvaddr, 0xFBFFFFFFu);
    EXPECT_EQ(d.bugs, 0u);
}

// Walks the table itself, so a bug added there is covered without touching this test. Each entry's
// bug value is a mask that is compared directly with the parsed set.
TEST(HvkernelCmdline, EveryBugNameSelectsItsOwnBit) {
    // The union of the masks seen so far; an entry that overlaps it would switch on another bug
    // along with its own.
    uint32_t all = 0;
    for (const hvk_bug_info &b : hvk_bug_table) {
        hvk_config c;
        std::string word = std::string("hvbug=") + b.name;
        char why[200] = "";
        ASSERT_TRUE(hvk_parse_cmdline(word.c_str(), &c, why, sizeof why)) << word;
        EXPECT_EQ(c.bugs, b.bug) << word;
        EXPECT_EQ(all & b.bug, 0u) << word;
        all |= b.bug;
    }
    // "list" goes through the same word as the bug names but is a request of its own: it parses
    // successfully and sets a flag.
    hvk_config c;
    char why[200] = "";
    ASSERT_TRUE(hvk_parse_cmdline("hvbug=list", &c, why, sizeof why));
    EXPECT_TRUE(c.list_bugs);
}

// Paths and other programs' words stay out of it, whatever they look like.
TEST(HvkernelCmdline, PathsAndOthersWordsAreLeftAlone) {
    // These mark the near side of the look-alike rule: "hvsim", "hv" and "frame=3" resemble its
    // own words yet pass, whereas "frames:3" and "hvbg=stale-tlb" are refused in the next test.
    for (const char *cmdline : {"hvkernel", "/boot/hvkernel boot=qemu", "build/hvkernel.new hv",
                                "hvsim", "frame=3", "console=ttyS0 quiet"}) {
        host::reset();
        hvk_config c;
        char why[200] = "";
        EXPECT_TRUE(hvk_parse_cmdline(cmdline, &c, why, sizeof why)) << cmdline << ": " << why;
        EXPECT_EQ(c.guestmem, 32u << 20) << cmdline;
        EXPECT_EQ(c.bugs, 0u) << cmdline;
    }
}

// The rows sit close to the limits. 33000 is 8 frames of 4096 plus 232 bytes, so it is not whole
// frames; 0 divides evenly but is refused too. The low 16 MiB end at 0x00FFFFFF, so a maxvaddr of
// 0xFFFFFE is one short, and 0xFC000000 is one past the highest allowed.
TEST(HvkernelCmdline, AWrongWordIsOneLogLine) {
    struct Case {
        // The second string is the complete text expected in why, so changing the wording of a
        // refusal means changing its row here.
        const char *cmdline, *line;
    } cases[] = {
        {"hvbug=stale", "hvkernel: hvbug=stale: no such bug (hvbug=list)"},
        {"hvbug=", "hvkernel: hvbug=: no such bug (hvbug=list)"},
        {"guestmem=33000",
         "hvkernel: guestmem=33000: a size in whole 4 KiB frames (32M, 0x2000000)"},
        {"guestmem=0", "hvkernel: guestmem=0: a size in whole 4 KiB frames (32M, 0x2000000)"},
        {"frames=many", "hvkernel: frames=many: not a number"},
        {"maxvaddr=0xFC000000",
         "hvkernel: maxvaddr=0xfc000000 reaches into the hypervisor's area at 0xfc000000"},
        {"maxvaddr=0xFFFFFE", "hvkernel: maxvaddr=0x00fffffe leaves the guest less than the low "
                              "16 MiB (the least is 0x00ffffff)"},
        // Look-alikes of its own words, refused by name rather than left for others.
        {"hvbg=stale-tlb", "hvkernel: hvbg=stale-tlb: not a word of hvkernel's (guestmem=SIZE, "
                           "frames=N, maxvaddr=A, hvbug=NAME, hvbug=list)"},
        {"boot=qemu HVBUG=stale-tlb", "hvkernel: HVBUG=stale-tlb: not a word of hvkernel's "
                                      "(guestmem=SIZE, frames=N, maxvaddr=A, hvbug=NAME, "
                                      "hvbug=list)"},
        {"guestmemory=1M", "hvkernel: guestmemory=1M: not a word of hvkernel's (guestmem=SIZE, "
                           "frames=N, maxvaddr=A, hvbug=NAME, hvbug=list)"},
        {"guestmem", "hvkernel: guestmem: not a word of hvkernel's (guestmem=SIZE, frames=N, "
                     "maxvaddr=A, hvbug=NAME, hvbug=list)"},
        {"frames:3", "hvkernel: frames:3: not a word of hvkernel's (guestmem=SIZE, frames=N, "
                     "maxvaddr=A, hvbug=NAME, hvbug=list)"},
        {"Maxvaddr=0x7FFFFFFF", "hvkernel: Maxvaddr=0x7FFFFFFF: not a word of hvkernel's "
                                "(guestmem=SIZE, frames=N, maxvaddr=A, hvbug=NAME, hvbug=list)"},
    };
    for (const Case &c : cases) {
        host::reset();
        hvk_config config;
        char why[200] = "";
        EXPECT_FALSE(hvk_parse_cmdline(c.cmdline, &config, why, sizeof why)) << c.cmdline;
        EXPECT_STREQ(why, c.line) << c.cmdline;
        // The caller logs it, with the verdict line.
        EXPECT_TRUE(host::log_lines().empty()) << c.cmdline;
    }
    // A word too long for any of ours is refused by its beginning when it reads as one.
    const std::string long_word = "hvbug=" + std::string(200, 'x');
    hvk_config config;
    char why[200] = "";
    EXPECT_FALSE(hvk_parse_cmdline(long_word.c_str(), &config, why, sizeof why));
    // The quoted beginning is 40 characters, the 6 of "hvbug=" and 34 of the x's; the count of 206
    // is that of the whole word, 6 + 200.
    EXPECT_STREQ(why, ("hvkernel: hvbug=" + std::string(34, 'x') +
                       "...: not a word of hvkernel's (206 characters)")
                          .c_str());
    // Length alone is no reason to refuse: this word has 205 characters but does not begin like
    // one of hvkernel's.
    EXPECT_TRUE(
        hvk_parse_cmdline(("path=" + std::string(200, 'x')).c_str(), &config, why, sizeof why));
}

// A two-segment executable: 8 bytes of file data at 0x100000 growing to 0x20 bytes, and
// 4 bytes at 0x200000.
std::vector<uint8_t> sample_elf() {
    // Everything not set below stays 0. The size, 0x100, is what the refusal tests count on when
    // they push an offset just past the end.
    std::vector<uint8_t> f(0x100, 0);
    // After the magic come the 32-bit class, little-endian data and version 1; the refusal rows
    // for offsets 4 and 5 change the first two of these.
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(f.data(), ident, sizeof ident);
    // Copies the value in the host's byte order, which agrees with the little-endian mark in ident
    // on an x86 host.
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&f[at], &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); };
    put16(16, 2);        // ET_EXEC
    put16(18, 3);        // EM_386
    // Four bytes into the first segment, so that an entry taken from the segment's start would
    // show.
    put32(24, 0x100004); // entry
    // The program headers follow the 52-byte ELF header directly: two of 32 bytes end at 116, well
    // before the data at 0xC0.
    put32(28, 52);       // phoff
    put16(42, 32);       // phentsize
    put16(44, 2);        // phnum
    // The columns are type, file offset, virtual address, physical address, file size, memory
    // size, flags and alignment. The file data of the two lie back to back, 0xC0 to 0xC8 and 0xC8
    // to 0xCC.
    const uint32_t ph[2][8] = {{1, 0xC0, 0x100000, 0x100000, 8, 0x20, 5, 0x1000},
                               {1, 0xC8, 0x200000, 0x200000, 4, 4, 6, 0x1000}};
    std::memcpy(&f[52], ph, sizeof ph);
    for (int i = 0; i < 12; ++i)
        f[0xC0 + i] = uint8_t(0xA0 + i);
    return f;
}

// What the loader asked to have prepared, and whether the range was still unwritten then.
struct Prepared {
    // The range as the loader passed it; phys serves as an offset into the guest block.
    uint32_t phys, bytes;
    bool unwritten;
};
// Global because the callback receives only a range and has no way to reach a test's locals; each
// test clears it before loading.
std::vector<Prepared> prepared;
// The block to inspect during a load, borrowed from the running test. While it is null, ranges are
// recorded without being looked at.
const std::vector<uint8_t> *prepared_block = nullptr;

// Stands in for the preparation of guest memory but clears nothing, so any zero later found in the
// block was written by the loader.
void record_prepare(uint32_t phys, uint32_t bytes) {
    bool unwritten = true;
    // Relies on the test having filled the block with 0xEE; the scan stops at the block's end, so
    // an oversized range cannot read beyond it.
    if (prepared_block != nullptr)
        for (uint32_t i = 0; i < bytes && phys + i < prepared_block->size(); ++i)
            unwritten = unwritten && (*prepared_block)[phys + i] == 0xEE;
    prepared.push_back({phys, bytes, unwritten});
}

TEST(HvkernelElf, LoadsBySegmentsAndZeroFills) {
    std::vector<uint8_t> f = sample_elf();
    std::vector<uint8_t> block(0x300000, 0xEE);
    uint32_t entry = 0;
    char line[160] = "";
    prepared.clear();
    prepared_block = &block;
    ASSERT_EQ(hvk_elf_load(f.data(), uint32_t(f.size()), block.data(), uint32_t(block.size()),
                           record_prepare, &entry, line, sizeof line),
              hvk_elf_result::ok);
    // The block dies with this test, and a later load with the same callback must not follow a
    // dangling pointer.
    prepared_block = nullptr;
    // Each segment's whole memory range, before its first byte is written.
    ASSERT_EQ(prepared.size(), 2u);
    EXPECT_EQ(prepared[0].phys, 0x100000u);
    // The memory size, 0x20, not the 8 bytes the file holds: the zero-filled tail has to be
    // prepared as well.
    EXPECT_EQ(prepared[0].bytes, 0x20u);
    EXPECT_EQ(prepared[1].phys, 0x200000u);
    EXPECT_EQ(prepared[1].bytes, 4u);
    EXPECT_TRUE(prepared[0].unwritten && prepared[1].unwritten);
    EXPECT_EQ(entry, 0x100004u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(block[0x100000 + i], 0xA0 + i);
    for (int i = 8; i < 0x20; ++i)
        EXPECT_EQ(block[0x100000 + i], 0) << i;
    EXPECT_EQ(block[0x100020], 0xEE); // past p_memsz: untouched
    // The second segment's data starts at file offset 0xC8, the ninth of the numbered bytes, hence
    // 0xA8.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(block[0x200000 + i], 0xA8 + i);
}

// Each row spoils one thing in an otherwise loadable image, or shrinks the block. The bounds are
// tight: data at 0xFD plus 4 bytes ends at 0x101 in a 0x100-byte file, and a block of 0x200003
// bytes is one short of the second segment's end. In the wrapping row 0x100000 + 0xFFFFFFF0 would
// read as 0xFFFF0 in 32 bits and seem to fit.
TEST(HvkernelElf, RefusesWhatIsNotAnI386ExecutableOrDoesNotFit) {
    struct Case {
        const char *what;
        // File offset of the patch: 52 + 32 + 4 is the second program header's file offset field,
        // 52 + 20 the first one's memory size.
        size_t at;
        std::vector<uint8_t> bytes;
        uint32_t block_size;
        hvk_elf_result result;
        // Null stands for the general refusal, which gives the module's size; a row has its own
        // text when the loader names the segment.
        const char *line;
    } cases[] = {
        {"bad magic", 1, {'e'}, 0x300000, hvk_elf_result::not_i386_executable, nullptr},
        {"64-bit class", 4, {2}, 0x300000, hvk_elf_result::not_i386_executable, nullptr},
        {"big endian", 5, {2}, 0x300000, hvk_elf_result::not_i386_executable, nullptr},
        {"ET_DYN", 16, {3, 0}, 0x300000, hvk_elf_result::not_i386_executable, nullptr},
        {"x86-64", 18, {0x3E, 0}, 0x300000, hvk_elf_result::not_i386_executable, nullptr},
        {"headers past the end",
         28,
         {0xF0, 0, 0, 0},
         0x300000,
         hvk_elf_result::not_i386_executable,
         nullptr},
        {"segment data past the end",
         52 + 32 + 4,
         {0xFD, 0, 0, 0},
         0x300000,
         hvk_elf_result::not_i386_executable,
         "hvkernel: module 0 is not a 32-bit i386 ELF executable (segment 1 lies outside the "
         "file)"},
        {"second segment beyond the block",
         0,
         {},
         0x200003,
         hvk_elf_result::does_not_fit,
         "hvkernel: module 0 does not fit in guest memory: segment 1 at 0x00200000, 0x4 bytes, "
         "guestmem 0x200003 bytes"},
        {"memsz wraps",
         52 + 20,
         {0xF0, 0xFF, 0xFF, 0xFF},
         0x300000,
         hvk_elf_result::does_not_fit,
         "hvkernel: module 0 does not fit in guest memory: segment 0 at 0x00100000, 0xfffffff0 "
         "bytes, guestmem 0x300000 bytes"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> f = sample_elf();
        std::copy(c.bytes.begin(), c.bytes.end(), f.begin() + long(c.at));
        std::vector<uint8_t> block(c.block_size, 0xEE);
        uint32_t entry = 0;
        char line[160] = "";
        prepared.clear();
        EXPECT_EQ(hvk_elf_load(f.data(), uint32_t(f.size()), block.data(), c.block_size,
                               record_prepare, &entry, line, sizeof line),
                  c.result)
            << c.what;
        EXPECT_STREQ(line, c.line ? c.line
                                  : "hvkernel: module 0 (256 bytes) is not a 32-bit i386 ELF "
                                    "executable")
            << c.what;
        // Nothing is copied before every segment has been checked.
        EXPECT_EQ(std::count(block.begin(), block.end(), 0xEE), long(c.block_size)) << c.what;
        // In the rows where segment 1 is at fault, segment 0 is sound and still must not have been
        // prepared: checking is a complete pass ahead of loading.
        EXPECT_TRUE(prepared.empty()) << c.what;
    }
    char line[160] = "";
    uint32_t entry = 0;
    uint8_t block[16];
    // Claims 40 bytes, fewer than the 52 of an ELF header, so the size must be checked before the
    // fields are read. The temporary image lives until the call's full expression ends, which
    // keeps its data pointer valid.
    EXPECT_EQ(hvk_elf_load(sample_elf().data(), 40, block, sizeof block, record_prepare, &entry,
                           line, sizeof line),
              hvk_elf_result::not_i386_executable);
    EXPECT_STREQ(line, "hvkernel: module 0 (40 bytes) is not a 32-bit i386 ELF executable");
}

} // namespace
