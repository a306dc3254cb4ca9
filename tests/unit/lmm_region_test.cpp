// Building a manager: region rounding and list order, declaring free memory across regions
// and gaps, and giving memory back with its merges.
#include "lmm_test_support.h"

namespace {

using lmmtest::A;
using lmmtest::Block;
using lmmtest::blocks;
using lmmtest::region_list;

// ---- lmm_add_region -------------------------------------------------------------------

struct RoundingCase {
    const char *name;
    vm_offset_t addr;
    uint32_t size;
    // Decides which half of the test applies: when false, min and max are placeholders that no
    // check reads, and the call must instead leave list and record untouched.
    bool linked;
    vm_offset_t min, max;
};

// lmm_add_region writes no memory inside the range, so any address will do here.
const RoundingCase rounding_cases[] = {
    {"rounds inward to granules", 3, 29, true, 8, 32},
    {"exact granules", 0x1000, 0x1000, true, 0x1000, 0x2000},
    {"up to the highest granule", 0xFFFFF000, 0xFFF, true, 0xFFFFF000, 0xFFFFFFF8},
    {"no whole granule", 8, 7, false, 0, 0},
    {"empty", 0x2000, 0, false, 0, 0},
    {"end wraps past the top", 0xFFFFF000, 0x2000, false, 0, 0},
    {"start in the top granule rounds past the top", 0xFFFFFFF9, 6, false, 0, 0},
};

// Bounds shrink to multiples of 8: start 3 goes up to 8, end 3 + 29 = 32 stays. The wrapping rows
// matter most. A start of 0xFFFFFFF9 rounds up past 2^32 to 0 while its end rounds down to
// 0xFFFFFFF8, so a plain min < max test would accept almost the whole address space.
TEST(LmmAddRegion, RoundsTheRangeInwardOrLeavesTheRecordAlone) {
    for (const RoundingCase &c : rounding_cases) {
        SCOPED_TRACE(c.name);
        lmm m;
        lmm_clear(&m);
        lmm_region existing, reg;
        // A region already in the list shows that a rejected call leaves the list as it was. Its
        // priority 5 is below the 7 used next, so an accepted region must appear ahead of it.
        lmm_add_region(&m, &existing, 0x40000000, 0x1000, 0, 5);
        // The pattern is neither zero nor a plausible field value, so a record that was merely
        // cleared on the reject path would still differ from the copy.
        std::memset(&reg, 0xA5, sizeof reg);
        lmm_region before = reg;

        lmm_add_region(&m, &reg, c.addr, c.size, 0x11, 7);
        if (c.linked) {
            EXPECT_EQ(region_list(m), (std::vector<const lmm_region *>{&reg, &existing}));
            EXPECT_EQ(reg.min, c.min);
            EXPECT_EQ(reg.max, c.max);
            // Adding a region only describes a range. It has no free blocks until lmm_add_free or
            // lmm_free supplies them, hence the null chain and the zero count.
            EXPECT_EQ(reg.nodes, nullptr);
            EXPECT_EQ(reg.free, 0u);
            EXPECT_EQ(reg.flags, 0x11u);
            EXPECT_EQ(reg.pri, 7u);
        } else {
            EXPECT_EQ(region_list(m), std::vector<const lmm_region *>{&existing});
            EXPECT_EQ(std::memcmp(&reg, &before, sizeof reg), 0) << "record was written";
        }
    }
}

struct RegionArgs {
    vm_offset_t addr;
    uint32_t size;
    uint32_t pri;
};

// One list-order scenario; expected holds indices because the records' addresses are not known
// until the test runs.
struct OrderCase {
    const char *name;
    std::vector<RegionArgs> added; // in the order of adding
    std::vector<size_t> expected;  // indices into added, in list order
};

// The first rows tell unsigned from signed comparison: 0xFFFFFFFE must beat 0, though read as a
// signed number it is -2. The loader rows abut exactly, as 0x100000 + 0xF00000 = 0x1000000, so
// they are ordered by priority without overlapping.
const OrderCase order_cases[] = {
    {"priorities compare unsigned",
     {{0x10000, 0x1000, 0}, {0x20000, 0x1000, 0xFFFFFFFE}, {0x30000, 0x1000, 0xFFFFFFFF}},
     {2, 1, 0}},
    {"priorities compare unsigned, other order",
     {{0x30000, 0x1000, 0xFFFFFFFF}, {0x10000, 0x1000, 0}, {0x20000, 0x1000, 0xFFFFFFFE}},
     {0, 2, 1}},
    {"small positive priorities rank below -1 and -2",
     {{0x10000, 0x1000, 0xFFFFFFFE}, {0x20000, 0x1000, 2}, {0x30000, 0x1000, 1}},
     {0, 1, 2}},
    {"the loader boot's three regions",
     {{0, 0x100000, 0xFFFFFFFE}, {0x100000, 0xF00000, 0xFFFFFFFF}, {0x1000000, 0xFEFFFFFF, 0}},
     {1, 0, 2}},
    {"equal priority: larger first, larger added first",
     {{0x10000, 0x2000, 4}, {0x20000, 0x1000, 4}},
     {0, 1}},
    {"equal priority: larger first, larger added last",
     {{0x20000, 0x1000, 4}, {0x10000, 0x2000, 4}},
     {1, 0}},
    {"equal priority and size: the one added last first",
     {{0x10000, 0x1000, 4}, {0x20000, 0x1000, 4}, {0x30000, 0x1000, 4}},
     {2, 1, 0}},
    {"priority before size",
     {{0x10000, 0x8000, 1}, {0x20000, 0x1000, 2}, {0x30000, 0x4000, 2}},
     {2, 1, 0}},
};

TEST(LmmAddRegion, KeepsTheListInPriorityThenSizeThenAgeOrder) {
    for (const OrderCase &c : order_cases) {
        SCOPED_TRACE(c.name);
        lmm m;
        lmm_clear(&m);
        // Sized once and never grown: the manager links these records by address, so a
        // reallocation would leave the list pointing at freed memory.
        std::vector<lmm_region> recs(c.added.size());
        for (size_t i = 0; i < c.added.size(); i++)
            lmm_add_region(&m, &recs[i], c.added[i].addr, c.added[i].size, 0, c.added[i].pri);
        std::vector<const lmm_region *> expected;
        for (size_t i : c.expected)
            expected.push_back(&recs[i]);
        EXPECT_EQ(region_list(m), expected);
    }
}

// The ranges share [0x12000, 0x14000), yet the second call returns and links its region. With
// priority 2 against 1, high goes in front of low, so low is not among the regions it is compared
// with. Swapping the priorities or the order of the calls would make this a different test.
TEST(LmmAddRegion, OnlyRegionsRankedAheadAreTestedForOverlap) {
    lmm m;
    lmm_clear(&m);
    lmm_region low, high;
    lmm_add_region(&m, &low, 0x10000, 0x4000, 0, 1);
    lmm_add_region(&m, &high, 0x12000, 0x4000, 0, 2);
    EXPECT_EQ(region_list(m), (std::vector<const lmm_region *>{&high, &low}));
}

TEST(LmmClear, ForgetsTheListAndLeavesTheRecords) {
    lmm m;
    lmm_clear(&m);
    lmm_region reg;
    lmm_add_region(&m, &reg, 0x10000, 0x1000, 3, 4);
    // Clearing resets only the manager's list head. The record belongs to the caller and keeps its
    // old bounds, which the checks below read.
    lmm_clear(&m);
    EXPECT_EQ(m.regions, nullptr);
    EXPECT_EQ(reg.min, 0x10000u);
    EXPECT_EQ(reg.max, 0x11000u);

    // A record left over from before the clear can be added again, because adding overwrites its
    // old bounds and link.
    lmm_add_region(&m, &reg, 0x20000, 0x1000, 0, 0);
    EXPECT_EQ(region_list(m), std::vector<const lmm_region *>{&reg});
    EXPECT_EQ(reg.min, 0x20000u);
}

// ---- lmm_add_free ---------------------------------------------------------------------

// Two regions with a gap between them: [0x1000, 0x2000) and [0x3000, 0x4000).
class TwoRegions : public testing::Test {
  protected:
    // Clearing first lets a test call this again to drop the blocks of the previous case.
    // Priorities 2 and 1 fix the list order as r1, then r2. The addresses come from the arena
    // because free-block headers are written into the memory itself.
    void SetUp() override {
        lmm_clear(&m);
        lmm_add_region(&m, &r1, A(0x1000), 0x1000, 0, 2);
        lmm_add_region(&m, &r2, A(0x3000), 0x1000, 0, 1);
    }
    lmm m;
    lmm_region r1, r2;
};

struct AddFreeCase {
    const char *name;
    uint32_t start, size; // offsets
    // Expected chains in address order, as arena offsets; an empty list means that the region
    // received nothing.
    std::vector<Block> r1_blocks, r2_blocks;
};

// The first row frees [0x1800, 0x3800): r1 gets 0x800 bytes, r2 gets 0x800, and the 0x1000 bytes
// in the gap vanish. Rounding is inward, so [0x1003, 0x1023) becomes [0x1008, 0x1020). For 5 bytes
// at 0x1001 the rounded start 0x1008 even lies above the rounded end 0x1000, which must count as
// empty.
const AddFreeCase add_free_cases[] = {
    {"end of one region, the gap and the start of the other",
     0x1800,
     0x2000,
     {{0x1800, 0x2000}},
     {{0x3000, 0x3800}}},
    {"both regions whole and more", 0x0800, 0x4000, {{0x1000, 0x2000}}, {{0x3000, 0x4000}}},
    {"only the gap", 0x2000, 0x1000, {}, {}},
    {"rounded inward", 0x1003, 0x20, {{0x1008, 0x1020}}, {}},
    {"no whole granule, but touching a granule bound", 0x1004, 8, {}, {}},
    {"strictly inside one granule", 0x1001, 5, {}, {}},
    {"nothing", 0x1000, 0, {}, {}},
};

TEST_F(TwoRegions, AddFreeSplitsAlongRegionBoundsAndDropsTheRest) {
    for (const AddFreeCase &c : add_free_cases) {
        SCOPED_TRACE(c.name);
        // Regions start empty for each case; otherwise blocks from the previous row would merge
        // with or overlap the new ones.
        SetUp();
        lmm_add_free(&m, A(c.start), c.size);
        EXPECT_EQ(blocks(r1), c.r1_blocks);
        EXPECT_EQ(blocks(r2), c.r2_blocks);
        EXPECT_EQ(r1.free, lmmtest::total(c.r1_blocks));
        EXPECT_EQ(r2.free, lmmtest::total(c.r2_blocks));
    }
}

// Rounding 0xFFFFFFF9 up wraps to 0. With size 3 the end rounds down to 0xFFFFFFF8, so an
// unchecked range would cover both regions. With size 7 the end itself wraps to 0.
TEST_F(TwoRegions, AddFreeOfAFragmentInTheTopGranuleAddsNothing) {
    lmm_add_free(&m, 0xFFFFFFF9, 3);
    lmm_add_free(&m, 0xFFFFFFF9, 7);
    // Reaches r1 and then r2 through the list, in the priority order that SetUp established.
    EXPECT_EQ(m.regions->nodes, nullptr);
    EXPECT_EQ(m.regions->next->nodes, nullptr);
}

// ---- lmm_free -------------------------------------------------------------------------

struct FreeCase {
    const char *name;
    // Blocks must be granule-aligned, ascending and not touching, or building them would merge or
    // round them and the chain would not match this list.
    std::vector<Block> before;
    uint32_t block, size; // offset and byte count given to lmm_free
    std::vector<Block> after;
};

// The region is [0x1000, 0x4000).
const FreeCase free_cases[] = {
    {"into a region without free blocks", {}, 0x2000, 0x100, {{0x2000, 0x2100}}},
    {"6 bytes at 0x1003 free two whole granules", {}, 0x1003, 6, {{0x1000, 0x1010}}},
    {"between two blocks, touching neither",
     {{0x1000, 0x1100}, {0x3000, 0x3100}},
     0x2000,
     0x10,
     {{0x1000, 0x1100}, {0x2000, 0x2010}, {0x3000, 0x3100}}},
    {"after the last block", {{0x1000, 0x1100}}, 0x2000, 8, {{0x1000, 0x1100}, {0x2000, 0x2008}}},
    {"before the first block", {{0x3000, 0x3100}}, 0x1000, 8, {{0x1000, 0x1008}, {0x3000, 0x3100}}},
    {"extends the preceding block",
     {{0x1000, 0x1100}, {0x3000, 0x3100}},
     0x1100,
     0x100,
     {{0x1000, 0x1200}, {0x3000, 0x3100}}},
    {"absorbs the following block",
     {{0x1000, 0x1100}, {0x3000, 0x3100}},
     0x2f00,
     0x100,
     {{0x1000, 0x1100}, {0x2f00, 0x3100}}},
    {"joins three pieces into one",
     {{0x1000, 0x1100}, {0x1200, 0x1300}},
     0x1100,
     0x100,
     {{0x1000, 0x1300}}},
    {"joins three pieces, rounded outward to touch both",
     {{0x1000, 0x1100}, {0x1200, 0x1300}},
     0x1104,
     0xF8,
     {{0x1000, 0x1300}}},
};

// lmm_free rounds outward, the opposite of lmm_add_free, so that it returns every granule the
// block occupied: 6 bytes at 0x1003 end at 0x1009 and give back [0x1000, 0x1010). In the last row
// [0x1104, 0x11FC) grows to [0x1100, 0x1200) and so touches both neighbours.
TEST(LmmFree, LinksTheGranulesAndMergesWithTheBlocksTheyTouch) {
    for (const FreeCase &c : free_cases) {
        SCOPED_TRACE(c.name);
        lmm m;
        lmm_clear(&m);
        lmm_region reg;
        lmm_add_region(&m, &reg, A(0x1000), 0x3000, 0, 0);
        for (const Block &b : c.before)
            lmm_free(&m, A(b.begin), b.end - b.begin);
        // Checks the starting chain first, since a wrong setup would make the result below
        // meaningless; a failure here ends the whole test, not just this case.
        ASSERT_EQ(blocks(reg), c.before);

        lmm_free(&m, A(c.block), c.size);
        EXPECT_EQ(blocks(reg), c.after);
        // The free count grows by the rounded size only, however many blocks merge.
        const uint32_t rounded = ((c.block + c.size + 7) & ~7u) - (c.block & ~7u);
        // For the three-piece join, 0x200 bytes were free and 0x100 are added, giving 0x300, the
        // length of [0x1000, 0x1300). Counting an absorbed neighbour again would overshoot.
        EXPECT_EQ(reg.free, lmmtest::total(c.before) + rounded);
    }
}

// The byte at 0x1FFF widens to [0x1FF8, 0x2000). Its end equals the start of the second region,
// but the start lies in the first, so the block goes there and fits exactly.
TEST(LmmFree, OnlyTheRoundedDownStartSelectsTheRegion) {
    lmm m;
    lmm_clear(&m);
    lmm_region first, second;
    lmm_add_region(&m, &first, A(0x1000), 0x1000, 0, 2);
    lmm_add_region(&m, &second, A(0x2000), 0x1000, 0, 1);
    lmm_free(&m, A(0x1FFF), 1);
    EXPECT_EQ(blocks(first), (std::vector<Block>{{0x1FF8, 0x2000}}));
    EXPECT_EQ(second.nodes, nullptr);
}

} // namespace
