// Taking memory out of a manager: first fit, the general allocator with flags, alignment and
// range, the search for free memory and the removal of ranges; the loader boot's layout at
// its real addresses; requests whose arithmetic would wrap past 2^32.
#include <sys/mman.h>

#include "lmm_test_support.h"

namespace {

using lmmtest::A;
using lmmtest::Block;
using lmmtest::blocks;
using lmmtest::ptr;

// One region [0, 0x10000) of the arena with the given free blocks (offsets).
class OneRegion : public testing::Test {
  protected:
    void build(const std::vector<Block> &free, uint32_t flags = 0) {
        lmm_clear(&m);
        lmm_add_region(&m, &reg, A(0), 0x10000, flags, 0);
        for (const Block &b : free)
            lmm_add_free(&m, A(b.begin), b.end - b.begin);
    }
    uint32_t taken_since(uint32_t before) const { return before - reg.free; }
    lmm m;
    lmm_region reg;
};

// ---- lmm_alloc ------------------------------------------------------------------------

struct AllocCase {
    const char *name;
    std::vector<Block> before;
    uint32_t size;
    uint32_t expected; // offset
    std::vector<Block> after;
};

const AllocCase alloc_cases[] = {
    {"1 byte takes one granule", {{0x1000, 0x3000}}, 1, 0x1000, {{0x1008, 0x3000}}},
    {"13 bytes take two granules", {{0x1000, 0x3000}}, 13, 0x1000, {{0x1010, 0x3000}}},
    {"a block exactly as large is unlinked whole",
     {{0x1000, 0x1010}, {0x2000, 0x3000}},
     16,
     0x1000,
     {{0x2000, 0x3000}}},
    {"the last block unlinked whole", {{0x1000, 0x1010}}, 9, 0x1000, {}},
    {"the lowest block that holds the request",
     {{0x1000, 0x1010}, {0x2000, 0x2100}, {0x3000, 0x4000}},
     0x20,
     0x2000,
     {{0x1000, 0x1010}, {0x2020, 0x2100}, {0x3000, 0x4000}}},
};

TEST_F(OneRegion, AllocTakesTheStartOfTheFirstBlockThatFits) {
    for (const AllocCase &c : alloc_cases) {
        SCOPED_TRACE(c.name);
        build(c.before);
        const uint32_t free = reg.free;
        void *p = lmm_alloc(&m, c.size, 0);
        EXPECT_EQ(p, ptr(A(c.expected)));
        EXPECT_EQ(blocks(reg), c.after);
        EXPECT_EQ(taken_since(free), (c.size + 7) & ~7u);
    }
}

TEST_F(OneRegion, AllocReturnsNullAndChangesNothingWhenNoBlockFits) {
    build({{0x1000, 0x1010}, {0x2000, 0x2100}});
    EXPECT_EQ(lmm_alloc(&m, 0x101, 0), nullptr);
    // Rounding the size up would wrap to 0: no block holds such a request.
    EXPECT_EQ(lmm_alloc(&m, 0xFFFFFFF9, 0), nullptr);
    EXPECT_EQ(lmm_alloc(&m, 0xFFFFFFFF, 0), nullptr);
    EXPECT_EQ(blocks(reg), (std::vector<Block>{{0x1000, 0x1010}, {0x2000, 0x2100}}));
    EXPECT_EQ(reg.free, 0x110u);
}

TEST(LmmAlloc, ServesOnlyFromRegionsCarryingEveryRequestedFlag) {
    lmm m;
    lmm_clear(&m);
    lmm_region two, none, three;
    lmm_add_region(&m, &two, A(0x1000), 0x1000, 2, 3);
    lmm_add_region(&m, &none, A(0x2000), 0x1000, 0, 2);
    lmm_add_free(&m, A(0x1000), 0x2000);

    EXPECT_EQ(lmm_alloc(&m, 8, 3), nullptr);
    EXPECT_EQ(lmm_alloc(&m, 8, 0), ptr(A(0x1000)));
    EXPECT_EQ(lmm_alloc(&m, 8, 2), ptr(A(0x1008)));

    lmm_add_region(&m, &three, A(0x3000), 0x1000, 7, 1);
    lmm_add_free(&m, A(0x3000), 0x1000);
    EXPECT_EQ(lmm_alloc(&m, 8, 3), ptr(A(0x3000)));
    EXPECT_EQ(lmm_alloc(&m, 0x1000, 0), ptr(A(0x2000))) << "first region in list order that fits";
}

// ---- lmm_alloc_gen and lmm_alloc_bits -------------------------------------------------

struct GenCase {
    const char *name;
    std::vector<Block> before;
    uint32_t size;
    int32_t align_shift;
    uint32_t align_offset;
    uint32_t range_min; // offset
    uint32_t range_size;
    bool found;
    uint32_t expected; // offset
    std::vector<Block> after;
};

const GenCase gen_cases[] = {
    {"page-aligned inside the block",
     {{0x1008, 0x3000}},
     0x100,
     12,
     0,
     0,
     0x10000,
     true,
     0x2000,
     {{0x1008, 0x2000}, {0x2100, 0x3000}}},
    {"offset 0x10 leaves a single granule ahead",
     {{0x1008, 0x3000}},
     0x100,
     12,
     0x10,
     0,
     0x10000,
     true,
     0x1010,
     {{0x1008, 0x1010}, {0x1110, 0x3000}}},
    {"the range picks the middle",
     {{0x1000, 0x3000}},
     0x100,
     0,
     0,
     0x2000,
     0x100,
     true,
     0x2000,
     {{0x1000, 0x2000}, {0x2100, 0x3000}}},
    {"one byte too many for the range",
     {{0x1000, 0x3000}},
     0x101,
     0,
     0,
     0x2000,
     0x100,
     false,
     0,
     {{0x1000, 0x3000}}},
    {"an odd address takes its whole granule",
     {{0x1000, 0x3000}},
     5,
     0,
     0,
     0x1003,
     0x100,
     true,
     0x1003,
     {{0x1008, 0x3000}}},
    {"an odd address spanning two granules",
     {{0x1000, 0x3000}},
     8,
     0,
     0,
     0x1005,
     0x100,
     true,
     0x1005,
     {{0x1010, 0x3000}}},
    {"a block too small for the aligned candidate is passed over",
     {{0x1008, 0x1100}, {0x2000, 0x2100}},
     0x80,
     8,
     0,
     0,
     0x10000,
     true,
     0x2000,
     {{0x1008, 0x1100}, {0x2080, 0x2100}}},
    {"a candidate ending past the range gives the region up",
     {{0x1000, 0x1100}, {0x2000, 0x3000}},
     0x200,
     0,
     0,
     0x1000,
     0x1100,
     false,
     0,
     {{0x1000, 0x1100}, {0x2000, 0x3000}}},
    {"a negative shift asks for no alignment",
     {{0x1004, 0x2000}},
     8,
     -3,
     0xFFFF,
     0,
     0x10000,
     true,
     0x1008,
     {{0x1010, 0x2000}}},
    {"the taken run ends a block exactly",
     {{0x1000, 0x1100}},
     0x80,
     8,
     0x80,
     0,
     0x10000,
     true,
     0x1080,
     {{0x1000, 0x1080}}},
};

TEST_F(OneRegion, AllocGenHonoursAlignmentOffsetAndRange) {
    for (const GenCase &c : gen_cases) {
        SCOPED_TRACE(c.name);
        build(c.before);
        void *p = lmm_alloc_gen(&m, c.size, 0, c.align_shift, c.align_offset, A(c.range_min),
                                c.range_size);
        EXPECT_EQ(p, c.found ? ptr(A(c.expected)) : nullptr);
        EXPECT_EQ(blocks(reg), c.after);
        EXPECT_EQ(reg.free, lmmtest::total(c.after));
    }
}

TEST_F(OneRegion, AllocBitsAlignsAnywhere) {
    build({{0x1008, 0x3000}});
    EXPECT_EQ(lmm_alloc_bits(&m, 0x100, 0, 12, 0), ptr(A(0x2000)));
    EXPECT_EQ(lmm_alloc_bits(&m, 0x100, 0, 12, 0x10), ptr(A(0x1010)));
    EXPECT_EQ(blocks(reg),
              (std::vector<Block>{{0x1008, 0x1010}, {0x1110, 0x2000}, {0x2100, 0x3000}}));
    EXPECT_EQ(lmm_alloc_bits(&m, 8, 1, 0, 0), nullptr) << "flags the region lacks";
}

// Requests whose arithmetic would wrap past 2^32 get null and leave the manager alone. The
// region reaches the top of the address space; only its first free block's header is real
// memory, which no null result touches.
TEST(LmmAllocGen, RequestsWrappingPastTheTopGetNull) {
    lmm m;
    lmm_clear(&m);
    lmm_region reg;
    lmm_add_region(&m, &reg, A(0), 0xFFFFFFF8 - A(0), 0, 0);
    lmm_add_free(&m, A(0), 0xFFFFFFF8 - A(0));
    const std::vector<Block> all = blocks(reg);

    // From 2^31 + (A(0x2000) mod 2^31), the next address whose low 31 bits are those of
    // A(0x1000) lies 2^32 higher: without the carry it would read as A(0x1000), an address
    // inside the block.
    const vm_offset_t low = A(0x1000) & 0x7FFFFFFF;
    const vm_offset_t from = 0x80000000 | (A(0x2000) & 0x7FFFFFFF);
    EXPECT_EQ(lmm_alloc_gen(&m, 0x100, 0, 31, low, from, 0xFFFFFFFF - from), nullptr);
    EXPECT_EQ(lmm_alloc_gen(&m, 0x100, 0, 12, 0, 0xFFFFFF00, 0xFF), nullptr);
    // The low 32 bits would pin the address to align_offset; an alignment of 2^32 has none.
    EXPECT_EQ(lmm_alloc_bits(&m, 8, 0, 32, A(0x1000)), nullptr);
    EXPECT_EQ(lmm_alloc_bits(&m, 8, 0, 0x7FFFFFFF, A(0x1000)), nullptr);
    EXPECT_EQ(lmm_alloc_gen(&m, 0xFFFFFFFF, 0, 3, 0, 0, 0xFFFFFFFF), nullptr);
    EXPECT_EQ(blocks(reg), all);
    EXPECT_EQ(reg.free, 0xFFFFFFF8 - A(0));

    // The same requests within range: 31 low bits of an arena address pin it exactly.
    EXPECT_EQ(lmm_alloc_bits(&m, 8, 0, 31, A(0x1000)), ptr(A(0x1000)));
}

// A range that ends exactly at 2^32 (its end reads as 0) reaches the top of the address
// space; one whose end lies past 2^32 is outside it and finds nothing, as its wrapped end
// below range_min says.
TEST_F(OneRegion, AllocGenRangeEndingAtTheTopReachesItOnePastTheTopFindsNothing) {
    const struct {
        const char *name;
        uint32_t range_min; // offset
        uint32_t range_size;
        bool found;
    } cases[] = {
        {"ends exactly at 2^32", 0x1800, 0 - A(0x1800), true},
        {"ends one byte past 2^32", 0x1800, 0 - A(0x1800) + 1, false},
        {"the largest range from inside the block", 0x1800, 0xFFFFFFFF, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        build({{0x1000, 0x2000}});
        void *p = lmm_alloc_gen(&m, 0x100, 0, 0, 0, A(c.range_min), c.range_size);
        EXPECT_EQ(p, c.found ? ptr(A(c.range_min)) : nullptr);
        const std::vector<Block> taken{{0x1000, 0x1800}, {0x1900, 0x2000}}, all{{0x1000, 0x2000}};
        EXPECT_EQ(blocks(reg), c.found ? taken : all);
    }
}

// ---- lmm_find_free --------------------------------------------------------------------

struct FindCase {
    const char *name;
    vm_offset_t from; // an address (not an offset) for the rows near the top
    vm_offset_t addr;
    uint32_t size, flags;
};

TEST_F(OneRegion, FindFreeYieldsTheNextFreeAddressAndTheRestOfItsBlock) {
    build({{0x1008, 0x3000}}, 0x5);
    const FindCase cases[] = {
        {"below the block", A(0x1001), A(0x1008), 0x1FF8, 5},
        {"inside, rounded up", A(0x1011), A(0x1018), 0x1FE8, 5},
        {"at the block's start", A(0x1008), A(0x1008), 0x1FF8, 5},
        {"at the block's end", A(0x3000), 0xFFFFFFFF, 0, 0},
        {"in the top granule", 0xFFFFFFF9, 0xFFFFFFFF, 0, 0},
        {"from 0", 0, A(0x1008), 0x1FF8, 5},
    };
    for (const FindCase &c : cases) {
        SCOPED_TRACE(c.name);
        vm_offset_t addr = c.from;
        uint32_t size = 0x1234, flags = 0x5678;
        lmm_find_free(&m, &addr, &size, &flags);
        EXPECT_EQ(addr, c.addr);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(flags, c.flags);
    }
    EXPECT_EQ(blocks(reg), (std::vector<Block>{{0x1008, 0x3000}}));
}

TEST(LmmFindFree, FindsTheLowestAddressWhateverTheListOrder) {
    lmm m;
    lmm_clear(&m);
    lmm_region first, second, third;
    lmm_add_region(&m, &first, A(0x4000), 0x1000, 1, 3);
    lmm_add_region(&m, &second, A(0x1000), 0x1000, 2, 2);
    lmm_add_region(&m, &third, A(0x2000), 0x1000, 4, 1);
    lmm_add_free(&m, A(0x4100), 0x100);
    lmm_add_free(&m, A(0x2200), 0x100);
    lmm_add_free(&m, A(0x1800), 0x100);

    const struct {
        uint32_t from, addr, size, flags;
    } cases[] = {
        {0x0, 0x1800, 0x100, 2},
        {0x1900, 0x2200, 0x100, 4},
        {0x2280, 0x2280, 0x80, 4},
        {0x2300, 0x4100, 0x100, 1},
    };
    for (const auto &c : cases) {
        vm_offset_t addr = A(c.from);
        uint32_t size, flags;
        lmm_find_free(&m, &addr, &size, &flags);
        EXPECT_EQ(addr, A(c.addr)) << "from 0x" << std::hex << c.from;
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(flags, c.flags);
    }
}

// ---- lmm_remove_free ------------------------------------------------------------------

struct RemoveCase {
    const char *name;
    std::vector<Block> before;
    uint32_t block, size;
    std::vector<Block> after;
};

const RemoveCase remove_cases[] = {
    {"the granule holding the start stays, the one holding the end goes",
     {{0x1000, 0x3000}},
     0x1003,
     0x10,
     {{0x1000, 0x1008}, {0x1018, 0x3000}}},
    {"over two blocks and the gap between",
     {{0x1000, 0x2000}, {0x3000, 0x4000}},
     0x1800,
     0x2000,
     {{0x1000, 0x1800}, {0x3800, 0x4000}}},
    {"over several whole blocks",
     {{0x1000, 0x1100}, {0x1200, 0x1300}, {0x1400, 0x1500}, {0x3000, 0x3100}},
     0x1000,
     0x1500,
     {{0x3000, 0x3100}}},
    {"a range without free memory", {{0x1000, 0x2000}}, 0x3000, 0x1000, {{0x1000, 0x2000}}},
    {"the whole block", {{0x1000, 0x2000}}, 0x1000, 0x1000, {}},
};

TEST_F(OneRegion, RemoveFreeTakesEveryFreeGranuleOfTheRange) {
    for (const RemoveCase &c : remove_cases) {
        SCOPED_TRACE(c.name);
        build(c.before);
        lmm_remove_free(&m, A(c.block), c.size);
        EXPECT_EQ(blocks(reg), c.after);
        EXPECT_EQ(reg.free, lmmtest::total(c.after));
    }
}

// ---- Low addresses: the loader boot's layout, and a candidate that wraps to one ---------

// Two windows of real memory at fixed low addresses, one across 1 MiB and one across
// 16 MiB, where a machine has the memory that the tests below hand to a manager.
class LowMemory : public testing::Test {
  protected:
    static constexpr vm_offset_t W1 = 0xF0000, W2 = 0xFF0000, W_SIZE = 0x20000;

    void SetUp() override {
        for (vm_offset_t w : {W1, W2}) {
            void *p = mmap(ptr(w), W_SIZE, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p != ptr(w)) {
                if (p != MAP_FAILED)
                    munmap(p, W_SIZE);
                GTEST_SKIP() << "cannot map 0x" << std::hex << w << " in this process";
            }
            mapped.push_back(w);
        }
        lmm_clear(&m);
    }
    void TearDown() override {
        for (vm_offset_t w : mapped)
            munmap(ptr(w), W_SIZE);
    }
    static std::vector<Block> chain(const lmm_region &r) {
        std::vector<Block> out;
        for (const lmm_node *n = r.nodes; n != nullptr; n = n->next)
            out.push_back({(vm_offset_t)(uintptr_t)n, (vm_offset_t)(uintptr_t)n + n->size});
        return out;
    }
    std::vector<vm_offset_t> mapped;
    lmm m;
};

// One free block from 0xF0000 to the top; only its header is written. From 0xC0100000 the
// next address whose low 31 bits are 0x00100000 is 0x1_00100000: a carry past bit 31 that,
// dropped, would read as 0x100000, an address inside the block.
TEST_F(LowMemory, AnAlignmentThatCarriesPastTheTopFindsNothing) {
    lmm_region reg;
    lmm_add_region(&m, &reg, W1, 0xFFFFFFF8 - W1, 0, 0);
    lmm_add_free(&m, W1, 0xFFFFFFF8 - W1);
    const std::vector<Block> all = chain(reg);

    EXPECT_EQ(lmm_alloc_gen(&m, 0x100, 0, 31, 0x00100000, 0xC0100000, 0x3FEFFFFF), nullptr);
    EXPECT_EQ(chain(reg), all);
    EXPECT_EQ(lmm_alloc_gen(&m, 0x100, 0, 31, 0x00100000, W1, 0xFFFFFFFF - W1), ptr(0x100000));
}

// The loader boot's three regions, with the two windows free.
class LoaderLayout : public LowMemory {
  protected:
    void SetUp() override {
        LowMemory::SetUp();
        if (IsSkipped())
            return;
        lmm_add_region(&m, &lower, 0, 0x100000, 3, 0xFFFFFFFE);
        lmm_add_region(&m, &middle, 0x100000, 0xF00000, 2, 0xFFFFFFFF);
        lmm_add_region(&m, &upper, 0x1000000, 0xFEFFFFFF, 0, 0);
        lmm_add_free(&m, W1, W_SIZE);
        lmm_add_free(&m, W2, W_SIZE);
    }
    lmm_region lower, middle, upper;
};

TEST_F(LoaderLayout, AddFreeSplitsTheWindowsAtOneAndSixteenMib) {
    EXPECT_EQ(lmmtest::region_list(m), (std::vector<const lmm_region *>{&middle, &lower, &upper}));
    EXPECT_EQ(upper.max, 0xFFFFFFF8u);
    EXPECT_EQ(chain(lower), (std::vector<Block>{{0xF0000, 0x100000}}));
    EXPECT_EQ(chain(middle), (std::vector<Block>{{0x100000, 0x110000}, {0xFF0000, 0x1000000}}));
    EXPECT_EQ(chain(upper), (std::vector<Block>{{0x1000000, 0x1010000}}));
}

TEST_F(LoaderLayout, AllocServesTheMiddleThenTheLowerThenTheUpperRegion) {
    EXPECT_EQ(lmm_alloc(&m, 0x10000, 0), ptr(0x100000));
    EXPECT_EQ(lmm_alloc(&m, 0x10000, 0), ptr(0xFF0000));
    EXPECT_EQ(lmm_alloc(&m, 8, 0), ptr(0xF0000));
    EXPECT_EQ(lmm_alloc(&m, 0xFFF8, 0), ptr(0xF0008));
    EXPECT_EQ(lmm_alloc(&m, 8, 0), ptr(0x1000000));
    EXPECT_EQ(lmm_alloc(&m, 8, 1), nullptr) << "only the lower region carries flag 1";
}

TEST_F(LoaderLayout, RemovalLeavesOnlyOneToSixteenMibFree) {
    lmm_remove_free(&m, 0, 0x100000);
    lmm_remove_free(&m, 0x1000000, 0xFEFFFFF8);
    EXPECT_EQ(chain(lower), std::vector<Block>{});
    EXPECT_EQ(chain(upper), std::vector<Block>{});
    EXPECT_EQ(chain(middle), (std::vector<Block>{{0x100000, 0x110000}, {0xFF0000, 0x1000000}}));
    EXPECT_EQ(lower.free, 0u);
    EXPECT_EQ(upper.free, 0u);
    EXPECT_EQ(middle.free, 0x20000u);
}

} // namespace

// ---- The top of the address space -------------------------------------------------------

// Two pages just below the highest address a 32-bit process can map, in a region that runs
// to the top: a range that ends exactly at 2^32 does not wrap.
class TopOfMemory : public testing::Test {
  protected:
    static constexpr vm_offset_t PAGES = 0xFFFFC000, PAGES_SIZE = 0x2000;

    void SetUp() override {
        void *p = mmap(ptr(PAGES), PAGES_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p != ptr(PAGES)) {
            if (p != MAP_FAILED)
                munmap(p, PAGES_SIZE);
            GTEST_SKIP() << "cannot map 0x" << std::hex << PAGES << " in this process";
        }
        mapped = true;
        lmm_clear(&m);
        lmm_add_region(&m, &reg, PAGES, 0xFFFFFFFF - PAGES, 0, 0);
    }
    void TearDown() override {
        if (mapped)
            munmap(ptr(PAGES), PAGES_SIZE);
    }
    std::vector<Block> chain() const {
        std::vector<Block> out;
        for (const lmm_node *n = reg.nodes; n != nullptr; n = n->next)
            out.push_back({(vm_offset_t)(uintptr_t)n, (vm_offset_t)(uintptr_t)n + n->size});
        return out;
    }
    bool mapped = false;
    lmm m;
    lmm_region reg;
};

TEST_F(TopOfMemory, AddFreeEndingAtTwoToTheThirtySecondKeepsAllButTheTopGranule) {
    EXPECT_EQ(reg.max, 0xFFFFFFF8u);
    lmm_add_free(&m, 0xFFFFD000, 0x3000);
    EXPECT_EQ(chain(), (std::vector<Block>{{0xFFFFD000, 0xFFFFFFF8}}));
    EXPECT_EQ(reg.free, 0x2FF8u);

    EXPECT_EQ(lmm_alloc(&m, 8, 0), ptr(0xFFFFD000));
    lmm_remove_free(&m, 0xFFFFD800, 0xFFFFFFF8 - 0xFFFFD800);
    EXPECT_EQ(chain(), (std::vector<Block>{{0xFFFFD008, 0xFFFFD800}}));
    EXPECT_TRUE(lmmtest::stops_with([&] { lmm_remove_free(&m, 0xFFFFD800, 0x2800); },
                                    "lmm/lmm_remove_free", "rend > rstart"))
        << "a removal cannot name the end of the address space";
}
