// The memory scan: three regions, then every unoccupied stretch of installed memory, read
// back from the pool.
//
// In the host build the "image" ends at the arena (far above 16 MiB), so upper memory is
// chosen to end 512 KiB into the arena and every occupied range is placed inside it. Lower
// memory below 0x500 and the [L, 1 MiB) hole are covered by the host-boot tests on the
// reference machine, where the addresses are real.
#include "multiboot_test_support.h"

namespace {

using mbtest::arena_addr;
using mbtest::put_text;
using mbtest::Ranges;

constexpr uint32_t UPPER_END_OFFSET = 0x80000;
constexpr uint64_t FOUR_GIB = 1ull << 32;

// mem_upper for an upper memory that ends at the given arena offset.
uint32_t mem_upper_ending_at(uint32_t offset) {
    return static_cast<uint32_t>((arena_addr(offset) - LOWER_MEM_END) / 1024);
}

struct Module {
    uint32_t start, end; // arena offsets
    const char *string;  // placed at string_offset; null for string 0
    uint32_t string_offset;
};

struct ScanCase {
    const char *name;
    uint32_t flags;
    uint32_t mem_lower;
    const char *cmdline; // placed at offset 0x1000 when not null
    uint32_t mods_offset;
    std::vector<Module> mods;
    uint32_t mods_count; // the record's field; may differ from mods.size()
    Ranges want;         // free blocks as arena offsets, after the pool's 8-byte rounding

    friend void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }
};

constexpr uint32_t BASE = MULTIBOOT_MEMORY;
constexpr uint32_t CMD = MULTIBOOT_CMDLINE;
constexpr uint32_t MODS = MULTIBOOT_MODS;

class ScanMemory : public testing::TestWithParam<ScanCase> {
  protected:
    void SetUp() override {
        // The host's image end must lie above 16 MiB for the layout above.
        ASSERT_GT(mbtest::arena(), static_cast<uintptr_t>(USER_MEM_START));
    }

    multiboot_info record(const ScanCase &c) {
        multiboot_info info{};
        info.flags = c.flags;
        info.mem_lower = c.mem_lower;
        info.mem_upper = mem_upper_ending_at(UPPER_END_OFFSET);
        if (c.cmdline != nullptr)
            info.cmdline = put_text(0x1000, c.cmdline);
        info.mods_count = c.mods_count;
        info.mods_addr = arena_addr(c.mods_offset);
        auto *entries = reinterpret_cast<multiboot_module *>(mbtest::arena_at(c.mods_offset));
        for (size_t i = 0; i < c.mods.size(); ++i) {
            const Module &m = c.mods[i];
            entries[i] = {arena_addr(m.start), arena_addr(m.end),
                          m.string ? put_text(m.string_offset, m.string) : 0u, 0xDEADBEEF};
        }
        return info;
    }

    lmm pool{};
};

TEST_P(ScanMemory, FreeBlocksAreTheUnoccupiedStretches) {
    const ScanCase &c = GetParam();
    const multiboot_info info = record(c);
    mb_scan_memory(&info, &pool);
    EXPECT_EQ(mbtest::free_offsets(pool), c.want);
}

const Ranges WHOLE = {{0, UPPER_END_OFFSET}};

INSTANTIATE_TEST_SUITE_P(
    Records, ScanMemory,
    testing::Values(
        ScanCase{"NoLowerMemory", BASE, 0, nullptr, 0, {}, 0, WHOLE},
        ScanCase{"LowerMemoryBelowBiosData", BASE, 1, nullptr, 0, {}, 0, WHOLE},
        // 20 characters and the terminator: [0x1000, 0x1015).
        ScanCase{"CommandLineSplitsUpperMemory",
                 BASE | CMD,
                 0,
                 "01234567890123456789",
                 0,
                 {},
                 0,
                 {{0, 0x1000}, {0x1018, UPPER_END_OFFSET}}},
        ScanCase{"CommandLineFlagClearReservesNothing",
                 BASE,
                 0,
                 "01234567890123456789",
                 0,
                 {},
                 0,
                 WHOLE},
        ScanCase{"ModuleArrayNameAndContents",
                 BASE | MODS,
                 0,
                 nullptr,
                 0x2000,
                 {{0x4000, 0x5000, "mod", 0x3000}},
                 1,
                 {{0, 0x2000}, {0x2010, 0x3000}, {0x3008, 0x4000}, {0x5000, UPPER_END_OFFSET}}},
        ScanCase{"ModuleWithoutName",
                 BASE | MODS,
                 0,
                 nullptr,
                 0x2000,
                 {{0x4000, 0x4100, nullptr, 0}},
                 1,
                 {{0, 0x2000}, {0x2010, 0x4000}, {0x4100, UPPER_END_OFFSET}}},
        // The array's first entry would be a module at [0, 0x5000) if it were read.
        ScanCase{"ModuleFlagWithCountZero",
                 BASE | MODS,
                 0,
                 nullptr,
                 0x2000,
                 {{0, 0x5000, nullptr, 0}},
                 0,
                 WHOLE},
        ScanCase{"ModulesFlagClear",
                 BASE,
                 0,
                 nullptr,
                 0x2000,
                 {{0x4000, 0x5000, "m", 0x3000}},
                 1,
                 WHOLE},
        // Entries out of address order: every one is tested, not just the first that cuts.
        ScanCase{"TwoModulesOutOfOrder",
                 BASE | MODS,
                 0,
                 nullptr,
                 0x2000,
                 {{0x6000, 0x7000, "second", 0x8000}, {0x4000, 0x5000, "first", 0x3000}},
                 2,
                 {{0, 0x2000},
                  {0x2020, 0x3000},
                  {0x3008, 0x4000},
                  {0x5000, 0x6000},
                  {0x7000, 0x8000},
                  {0x8008, UPPER_END_OFFSET}}},
        // Command line [0x1000, 0x1015), name [0x1015, 0x1018) touching it, contents
        // [0x1010, 0x1800) overlapping both, array [0x1800, 0x1810) touching the contents.
        ScanCase{"TouchingAndOverlappingRanges",
                 BASE | CMD | MODS,
                 0,
                 "01234567890123456789",
                 0x1800,
                 {{0x1010, 0x1800, "ab", 0x1015}},
                 1,
                 {{0, 0x1000}, {0x1810, UPPER_END_OFFSET}}},
        // Gaps of 3 bytes [0x1015, 0x1018) and 1 byte [0x101B, 0x101C) between the loader's
        // strings and contents: handed over as they are, and no granule of them is free.
        ScanCase{"FragmentsInsideOneGranule",
                 BASE | CMD | MODS,
                 0,
                 "01234567890123456789",
                 0x2000,
                 {{0x101C, 0x1800, "ab", 0x1018}},
                 1,
                 {{0, 0x1000}, {0x1800, 0x2000}, {0x2010, UPPER_END_OFFSET}}},
        // A module of length zero keeps nothing out (its split is coalesced again).
        ScanCase{"EmptyModule",
                 BASE | MODS,
                 0,
                 nullptr,
                 0x2000,
                 {{0x4000, 0x4000, nullptr, 0}},
                 1,
                 {{0, 0x2000}, {0x2010, UPPER_END_OFFSET}}},
        // Contents running past the end of upper memory, and a module wholly above it.
        ScanCase{"RangesAtAndAboveTheEndOfUpperMemory",
                 BASE | MODS,
                 0,
                 nullptr,
                 0x2000,
                 {{0x7F000, 0x81000, nullptr, 0}, {0x90000, 0x91000, nullptr, 0}},
                 2,
                 {{0, 0x2000}, {0x2020, 0x7F000}}}),
    [](const testing::TestParamInfo<ScanCase> &info) { return std::string(info.param.name); });

// The record itself inside upper memory: its 52-byte base part is occupied wherever it
// lies and whatever its flags say, alone or touching the command line.
struct RecordCase {
    const char *name;
    uint32_t record_offset;
    uint32_t flags;
    const char *cmdline; // placed at cmdline_offset when not null
    uint32_t cmdline_offset;
    Ranges want;

    friend void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.name; }
};

class ScanMemoryRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(ScanMemoryRecord, RecordBaseIsOccupied) {
    const RecordCase &c = GetParam();
    auto *info = reinterpret_cast<multiboot_info *>(mbtest::arena_at(c.record_offset));
    *info = multiboot_info{};
    info->flags = c.flags;
    info->mem_upper = mem_upper_ending_at(UPPER_END_OFFSET);
    if (c.cmdline != nullptr)
        info->cmdline = put_text(c.cmdline_offset, c.cmdline);
    lmm pool{};
    mb_scan_memory(info, &pool);
    EXPECT_EQ(mbtest::free_offsets(pool), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Places, ScanMemoryRecord,
    testing::Values(
        RecordCase{"AtTheStartOfAStretch", 0, BASE, nullptr, 0, {{0x38, UPPER_END_OFFSET}}},
        RecordCase{
            "InsideAStretch", 0x1000, BASE, nullptr, 0, {{0, 0x1000}, {0x1038, UPPER_END_OFFSET}}},
        // The base part ends at 0x1034; "abc" and its terminator fill the rest
        // of the granule.
        RecordCase{"TouchingTheCommandLine",
                   0x1000,
                   BASE | CMD,
                   "abc",
                   0x1034,
                   {{0, 0x1000}, {0x1038, UPPER_END_OFFSET}}},
        RecordCase{
            "NoFlagsAtAll", 0x2000, 0, nullptr, 0, {{0, 0x2000}, {0x2038, UPPER_END_OFFSET}}},
        // At the last granule of upper memory: nothing of it is free.
        RecordCase{"AtTheEndOfUpperMemory",
                   UPPER_END_OFFSET - 0x38,
                   BASE,
                   nullptr,
                   0,
                   {{0, UPPER_END_OFFSET - 0x38}}}),
    [](const testing::TestParamInfo<RecordCase> &info) { return std::string(info.param.name); });

TEST(ScanMemoryRegions, DeclaresLowerMiddleUpperInPriorityOrder) {
    lmm pool{};
    multiboot_info info{};
    info.flags = MULTIBOOT_MEMORY;
    info.mem_upper = mem_upper_ending_at(UPPER_END_OFFSET);
    mb_scan_memory(&info, &pool);

    struct Want {
        uint32_t min, max, flags, pri;
    };
    // Unsigned priorities: middle (0xFFFFFFFF) ranks first, then lower, then upper, whose
    // end the pool rounds down to a granule.
    const std::vector<Want> want = {{0x100000, 0x1000000, 2, 0xFFFFFFFF},
                                    {0, 0x100000, 3, 0xFFFFFFFE},
                                    {0x1000000, 0xFFFFFFF8, 0, 0}};
    size_t i = 0;
    for (const lmm_region *r = pool.regions; r != nullptr; r = r->next, ++i) {
        ASSERT_LT(i, want.size());
        EXPECT_EQ(r->min, want[i].min) << "region " << i;
        EXPECT_EQ(r->max, want[i].max) << "region " << i;
        EXPECT_EQ(r->flags, want[i].flags) << "region " << i;
        EXPECT_EQ(r->pri, want[i].pri) << "region " << i;
    }
    EXPECT_EQ(i, want.size());
}

TEST(ScanMemoryRegions, ForgetsWhatThePoolHeldBefore) {
    static lmm_region old_region;
    lmm pool{};
    lmm_add_region(&pool, &old_region, arena_addr(0x100000 - 0x1000), 0x1000, 0, 5);
    lmm_add_free(&pool, arena_addr(0x100000 - 0x1000), 0x1000);

    multiboot_info info{};
    info.flags = MULTIBOOT_MEMORY;
    info.mem_upper = mem_upper_ending_at(UPPER_END_OFFSET);
    mb_scan_memory(&info, &pool);

    for (const lmm_region *r = pool.regions; r != nullptr; r = r->next)
        EXPECT_NE(r, &old_region);
    EXPECT_EQ(mbtest::free_offsets(pool), WHOLE);
}

// Upper memory reaching 4 GiB or beyond: no wrap-around to a small end, the pool gets all
// of it up to the upper region's rounded end. The record lies at the arena's start, so
// that its occupied granules are known (on the stack it would fall inside upper memory).
TEST(ScanMemoryRegions, UpperMemoryAtOrPastFourGibIsCapped) {
    const uint32_t four_gib_kib = static_cast<uint32_t>(FOUR_GIB / 1024 - 1024);
    for (uint32_t mem_upper : {four_gib_kib - 1, four_gib_kib, four_gib_kib + 1, 0xFFFFFFFFu}) {
        lmm pool{};
        auto *info = reinterpret_cast<multiboot_info *>(mbtest::arena_at(0));
        *info = multiboot_info{};
        info->flags = MULTIBOOT_MEMORY;
        info->mem_upper = mem_upper;
        mb_scan_memory(info, &pool);
        const uint64_t end = mem_upper == four_gib_kib - 1 ? FOUR_GIB - 1024 : 0xFFFFFFF8u;
        EXPECT_EQ(mbtest::free_blocks(pool), (Ranges{{mbtest::arena() + 0x38, end}}))
            << "mem_upper " << mem_upper;
    }
}

} // namespace
