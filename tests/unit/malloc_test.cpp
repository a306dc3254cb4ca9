// The heap front end over malloc_lmm: the size word in front of _malloc blocks, the
// alignments of _malloc_aligned, the guard around every call.
#include "lmm_test_support.h"

namespace {

using lmmtest::A;
using lmmtest::Block;
using lmmtest::blocks;
using lmmtest::ptr;
using lmmtest::stops_with;
using lmmtest::stops_with_panic;

// Must match the panic text character for character, as stops_with_panic compares whole log lines.
const char *const NESTED =
    "A _malloc()-related function has been called while another one is already running!";

// malloc_lmm as one region [0, 0x10000) of the arena, free from `start` up.
class Heap : public testing::Test {
  protected:
    void SetUp() override { fill(0x1000, 0x10000); }
    // Rebuilds the global heap from scratch. The guard is reset by hand because a test that stops
    // the machine inside a call leaves it set, and the next call would then panic.
    void fill(uint32_t start, uint32_t end) {
        malloc_lmm_in_use = 0;
        lmm_clear(&malloc_lmm);
        lmm_add_region(&malloc_lmm, &region, A(0), 0x10000, 0, 1);
        lmm_add_free(&malloc_lmm, A(start), end - start);
    }
    static uint32_t word_before(void *p) { return *((uint32_t *)p - 1); }
    // Static because the global malloc_lmm keeps a pointer to it after a fixture object is gone.
    static inline lmm_region region;
};

// The stored word is the size plus 4, unrounded, while the pool gives up whole granules: size 5
// stores 9 and takes 16 bytes. Size 0 still works, since its header alone makes a request of 4.
TEST_F(Heap, MallocPutsTheSizeWordInFrontOfTheBlock) {
    const struct {
        uint32_t size;
        uint32_t word;  // size + 4
        uint32_t taken; // bytes the pool gives up
    } cases[] = {{0, 4, 8},    {4, 8, 8},    {5, 9, 16},
                 {12, 16, 16}, {13, 17, 24}, {0x1000, 0x1004, 0x1008}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        SetUp();
        void *p = _malloc(c.size);
        // The block starts at 0x1000, the lowest free address, and the caller's pointer skips the
        // 4-byte word.
        ASSERT_EQ(p, ptr(A(0x1004)));
        EXPECT_EQ(word_before(p), c.word);
        EXPECT_EQ(region.free, 0xF000u - c.taken);
        EXPECT_EQ(malloc_lmm_in_use, 0u);
    }
}

TEST_F(Heap, ConsecutiveMallocsAreFourAboveAMultipleOfEight) {
    void *a = _malloc(4);
    void *b = _malloc(4);
    void *c = _malloc(1);
    EXPECT_EQ(a, ptr(A(0x1004)));
    EXPECT_EQ(b, ptr(A(0x100C)));
    EXPECT_EQ(c, ptr(A(0x1014)));
    EXPECT_EQ(*(uint32_t *)ptr(A(0x1000)), 8u);
    EXPECT_EQ(*(uint32_t *)ptr(A(0x1008)), 8u);
    EXPECT_EQ(*(uint32_t *)ptr(A(0x1010)), 5u);
    // The last request, 1 + 4 = 5 bytes, still uses a full granule, so free memory resumes at
    // 0x1018.
    EXPECT_EQ(blocks(region), (std::vector<Block>{{0x1018, 0x10000}}));
}

// An alignment of 9 becomes 16 and gives 0x2010; 4097 becomes 8192 and gives 0x4000. 0x8001
// becomes 0x10000, whose only multiple inside the region is offset 0, which is not free. Above
// 0x80000000 the next power of two does not fit in 32 bits.
TEST_F(Heap, MallocAlignedRaisesTheAlignmentToAPowerOfTwo) {
    // Free from 0x2008, so that each power of two lands somewhere else.
    const struct {
        uint32_t alignment;
        bool found;
        uint32_t expected;
    } cases[] = {
        {0, true, 0x2008},      {1, true, 0x2008},  {3, true, 0x2008},      {4, true, 0x2008},
        {8, true, 0x2008},      {9, true, 0x2010},  {4096, true, 0x3000},   {4097, true, 0x4000},
        {8192, true, 0x4000},   {0x8001, false, 0}, {0x80000000, false, 0}, {0x80000001, false, 0},
        {0xFFFFFFFF, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.alignment);
        fill(0x2008, 0x10000);
        void *p = _malloc_aligned(c.alignment, 0x100);
        EXPECT_EQ(p, c.found ? ptr(A(c.expected)) : nullptr);
        // Exactly 0x100 bytes leave the pool, so the bytes skipped to reach an aligned address
        // remain free.
        EXPECT_EQ(region.free, 0xDFF8u - (c.found ? 0x100 : 0));
        EXPECT_EQ(malloc_lmm_in_use, 0u);
    }
}

// A size word in front would push the page off its 4096 boundary or use a further granule. Here
// the page ends at 0x2000, and the 5-byte request begins right there and takes 8.
TEST_F(Heap, MallocAlignedTakesTheSizeRoundedToGranulesWithoutAHeader) {
    void *page = _malloc_aligned(4096, 4096);
    EXPECT_EQ(page, ptr(A(0x1000)));
    void *odd = _malloc_aligned(1, 5);
    EXPECT_EQ(odd, ptr(A(0x2000)));
    EXPECT_EQ(blocks(region), (std::vector<Block>{{0x2008, 0x10000}}));
}

TEST_F(Heap, AFailedCallLeavesTheGuardFreeAndThePoolAlone) {
    fill(0x1000, 0x1010);
    // With only 16 bytes free, the large sizes probe overflow: 0xFFFFFFFF + 4 wraps to 3, which
    // would pass for a small request that fits.
    const std::function<void *()> failing[] = {
        [] { return _malloc(0x100); },      [] { return _malloc_aligned(8, 0x100); },
        [] { return _malloc(0xFFFFFFFB); }, // size + 4 rounds past 2^32
        [] { return _malloc(0xFFFFFFFC); }, // size + 4 wraps
        [] { return _malloc(0xFFFFFFFF); }, [] { return _malloc_aligned(0x80000001, 8); },
    };
    for (const auto &call : failing) {
        EXPECT_EQ(call(), nullptr);
        EXPECT_EQ(malloc_lmm_in_use, 0u);
        EXPECT_EQ(blocks(region), (std::vector<Block>{{0x1000, 0x1010}}));
    }
    // 8 + 4 = 12 rounds to 16, the entire pool, so this succeeds only if the failures took
    // nothing.
    void *p = _malloc(8);
    EXPECT_EQ(p, ptr(A(0x1004)));
    EXPECT_EQ(word_before(p), 12u);
    EXPECT_EQ(region.free, 0u);
}

TEST_F(Heap, ACallMadeWhileAnotherRunsStopsTheMachine) {
    const std::function<void()> nested[] = {
        [] { _malloc(8); },
        [] { _malloc_aligned(4096, 4096); },
        [] { malloc_lmm_enter(); },
    };
    for (const auto &call : nested) {
        // The stop in the previous round left the guard held, and the explicit enter below would
        // panic on it.
        malloc_lmm_in_use = 0;
        malloc_lmm_enter();
        EXPECT_TRUE(stops_with_panic(call, NESTED));
        // The full count shows that the guard is tested before any memory is taken.
        EXPECT_EQ(region.free, 0xF000u) << "the pool was reached";
    }
}

TEST_F(Heap, LeavingWithoutEnteringFailsTheAffirmation) {
    EXPECT_TRUE(stops_with([] { malloc_lmm_leave(); }, "malloc/malloc_lmm", "malloc_lmm_in_use",
                           "affirmation"));
    malloc_lmm_enter();
    malloc_lmm_leave();
    EXPECT_EQ(malloc_lmm_in_use, 0u);
}

// The guard is taken before the pool rejects the zero size, and the stop never gets as far as
// releasing it, so it still reads 1. SetUp clears it for the next test.
TEST_F(Heap, MallocAlignedOfNothingStopsInThePoolWithTheGuardBusy) {
    EXPECT_TRUE(stops_with([] { _malloc_aligned(4096, 0); }, "lmm/lmm_alloc_gen", "size > 0"));
    EXPECT_EQ(malloc_lmm_in_use, 1u);
}

} // namespace
