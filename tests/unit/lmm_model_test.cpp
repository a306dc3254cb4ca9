// A seeded random walk over the memory manager, checked after every step against a model
// that keeps one bit per 8-byte granule of a small arena: free or not.
//
// The generator declares regions, frees ranges, allocates with every allocator, searches
// and removes, always as a correct caller would (no double frees, no overlapping regions
// except the ones the manager must refuse). After each step the manager must agree with the
// model: the region list and its order (invariant 7), every region's bounds and chain
// (invariants 1 to 6), no two regions overlapping (invariant 8), the set of free granules,
// and the bytes of every granule that is not free, which the manager must never write. An
// allocation must equal the model's first fit and lie in free memory of a region carrying
// the flags, with the alignment and inside the range asked for.
//
// make test runs a few seeds for a bounded number of steps. To run longer or replay a
// failure (the failure message names its seed and step):
//
//   LMM_MODEL_SEED=7 LMM_MODEL_STEPS=1000000 build/tests/unit/unit_tests \
//       --gtest_filter='LmmModel.*'
#include "lmm_test_support.h"

#include <algorithm>
#include <array>
#include <sstream>

namespace {

constexpr uint32_t ARENA = 0x8000;
constexpr uint32_t GRANULES = ARENA / 8;
constexpr int RECORDS = 6;
alignas(1u << 16) unsigned char arena[ARENA];

vm_offset_t at(uint32_t granule) {
    return (vm_offset_t)(uintptr_t)arena + granule * 8;
}
// What every granule that is not free holds: the walk writes it there when the granule
// leaves the free set, as a caller fills its block, and the manager must leave it alone.
uint8_t pattern(uint32_t byte) {
    return (uint8_t)(byte * 131u + 7u);
}
const auto patterned = [] {
    std::array<unsigned char, ARENA> p;
    for (uint32_t i = 0; i < ARENA; i++)
        p[i] = pattern(i);
    return p;
}();
uint64_t round_up(uint64_t v) {
    return (v + 7) & ~uint64_t{7};
}
uint64_t round_down(uint64_t v) {
    return v & ~uint64_t{7};
}

// splitmix64: the same sequence on every platform for a given seed.
struct Rng {
    uint64_t state;
    uint32_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return (uint32_t)((z ^ (z >> 31)) >> 32);
    }
    uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
    bool one_in(uint32_t n) { return below(n) == 0; }
};

struct ModelRegion {
    lmm_region *rec;
    vm_offset_t min, max;
    uint32_t flags, pri;
    uint64_t age; // order of adding
    uint32_t size() const { return max - min; }
    bool ranks_ahead_of(uint32_t other_pri, uint32_t other_size) const {
        return pri > other_pri || (pri == other_pri && size() > other_size);
    }
};

struct Run {
    vm_offset_t begin, end;
};

// How often each kind of step did something, so that a walk that stopped exercising the
// manager (every allocation null, no region ever declared) shows up as a failure.
struct Coverage {
    unsigned served = 0, refused = 0; // allocations with and without a result
    unsigned regions = 0, frees = 0, removals = 0, found = 0, stops = 0;
};

struct Request {
    uint32_t size, flags;
    int32_t align_shift;
    uint32_t align_offset;
    vm_offset_t range_min;
    uint32_t range_size;
};

class Walk {
  public:
    explicit Walk(uint64_t seed) : rng{seed} { clear(); }

    void step();
    void check() const;
    const std::string &last_op() const { return op; }
    const Coverage &coverage() const { return seen; }

  private:
    void clear();
    std::vector<ModelRegion> ordered() const;
    const ModelRegion *owner(uint32_t granule) const;
    std::vector<Run> runs(const ModelRegion &r) const;
    void take(vm_offset_t begin, vm_offset_t end);
    void give(uint32_t first, uint32_t count);
    std::optional<vm_offset_t> first_fit(const Request &q) const;
    void check_allocation(const Request &q, void *got, const char *name);
    uint32_t request_size();

    void add_region();
    void add_free();
    void free_range();
    void alloc();
    void alloc_gen(bool anywhere);
    void find_free();
    void remove_free();
    void alloc_nothing();

    Rng rng;
    lmm m;
    lmm_region recs[RECORDS];
    bool used[RECORDS];
    std::vector<ModelRegion> regions;
    bool free_[GRANULES];
    uint64_t ages = 0;
    std::string op;
    Coverage seen;
};

void Walk::clear() {
    lmm_clear(&m);
    regions.clear();
    std::fill(std::begin(used), std::end(used), false);
    std::fill(std::begin(free_), std::end(free_), false);
    std::memcpy(arena, patterned.data(), ARENA);
}

std::vector<ModelRegion> Walk::ordered() const {
    std::vector<ModelRegion> out = regions;
    std::sort(out.begin(), out.end(), [](const ModelRegion &a, const ModelRegion &b) {
        if (a.pri != b.pri)
            return a.pri > b.pri;
        if (a.size() != b.size())
            return a.size() > b.size();
        return a.age > b.age;
    });
    return out;
}

const ModelRegion *Walk::owner(uint32_t granule) const {
    for (const ModelRegion &r : regions)
        if (at(granule) >= r.min && at(granule) < r.max)
            return &r;
    return nullptr;
}

// The model's free blocks of a region: maximal runs of free granules inside it.
std::vector<Run> Walk::runs(const ModelRegion &r) const {
    std::vector<Run> out;
    for (uint32_t g = (r.min - at(0)) / 8; g < (r.max - at(0)) / 8; g++) {
        if (!free_[g])
            continue;
        if (!out.empty() && out.back().end == at(g))
            out.back().end += 8;
        else
            out.push_back({at(g), at(g) + 8});
    }
    return out;
}

void Walk::take(vm_offset_t begin, vm_offset_t end) {
    for (vm_offset_t a = begin; a < end; a += 8) {
        const uint32_t g = (a - at(0)) / 8;
        if (!free_[g])
            continue;
        free_[g] = false;
        std::memcpy(&arena[g * 8], &patterned[g * 8], 8);
    }
}

void Walk::give(uint32_t first, uint32_t count) {
    for (uint32_t g = first; g < first + count; g++)
        if (owner(g) != nullptr)
            free_[g] = true;
}

// The first fit as the allocators define it, in 64-bit arithmetic over the model's runs:
// regions in list order, blocks in address order, the smallest aligned candidate at or
// above the larger of the block's start and range_min.
std::optional<vm_offset_t> Walk::first_fit(const Request &q) const {
    if (q.align_shift > 31)
        return std::nullopt;
    // A range may reach 2^32 but not pass it: past the top there is no address to offer.
    const uint64_t range_end = uint64_t{q.range_min} + q.range_size;
    if (range_end > 1ull << 32)
        return std::nullopt;
    const uint64_t modulus = q.align_shift > 0 ? 1ull << q.align_shift : 1;
    for (const ModelRegion &r : ordered()) {
        if ((q.flags & ~r.flags) != 0)
            continue;
        for (const Run &b : runs(r)) {
            const uint64_t start = std::max<uint64_t>(b.begin, q.range_min);
            const uint64_t a = start + ((q.align_offset - start) & (modulus - 1));
            if (a + q.size <= b.end && a + q.size <= range_end)
                return (vm_offset_t)a;
        }
    }
    return std::nullopt;
}

void Walk::check_allocation(const Request &q, void *got, const char *name) {
    std::ostringstream s;
    s << name << "(size " << q.size << ", flags " << q.flags << ", shift " << q.align_shift
      << ", offset 0x" << std::hex << q.align_offset << ", range 0x" << q.range_min << " + 0x"
      << q.range_size << ")";
    op = s.str();

    const std::optional<vm_offset_t> want = first_fit(q);
    const vm_offset_t a = (vm_offset_t)(uintptr_t)got;
    if (got == nullptr) {
        seen.refused++;
        EXPECT_FALSE(want.has_value())
            << op << " returned null, first fit is 0x" << std::hex << *want;
        return;
    }
    // What every allocation must satisfy, whatever the model's first fit says.
    const uint64_t end = uint64_t{a} + q.size;
    const ModelRegion *r = owner((a - at(0)) / 8);
    bool all_free = a >= at(0) && end <= at(GRANULES) && r != nullptr && end <= r->max;
    for (uint64_t g = round_down(a); all_free && g < round_up(end); g += 8)
        all_free = free_[(g - at(0)) / 8];
    EXPECT_TRUE(all_free) << op << " returned 0x" << std::hex << a
                          << ", not free memory of one region";
    if (r != nullptr)
        EXPECT_EQ(q.flags & ~r->flags, 0u) << op << ": region lacks a flag";
    if (q.align_shift > 0)
        EXPECT_EQ((a ^ q.align_offset) & ((1ull << q.align_shift) - 1), 0u) << op << ": misaligned";
    EXPECT_GE(a, q.range_min) << op << ": below the range";
    EXPECT_LE(end, uint64_t{q.range_min} + q.range_size) << op << ": past the range";
    EXPECT_EQ(want, std::optional<vm_offset_t>{a}) << op << ": not the first fit";
    seen.served++;
    if (all_free)
        take(round_down(a), round_up(end));
}

uint32_t Walk::request_size() {
    switch (rng.below(3)) {
    case 0:
        return 1 + rng.below(16);
    case 1:
        return 1 + rng.below(256);
    default:
        return 1 + rng.below(4096);
    }
}

void Walk::add_region() {
    // Now and then a record that is still linked, which the manager must refuse before it
    // rewrites the record and loses its place in the list.
    if (!regions.empty() && rng.one_in(8)) {
        lmm_region *linked = regions[rng.below(regions.size())].rec;
        op = "add_region of a linked record";
        EXPECT_TRUE(
            lmmtest::stops_with([&] { lmm_add_region(&m, linked, at(0), ARENA, 0, rng.next()); },
                                "lmm/lmm_add_region", "r != reg"))
            << op;
        host::reset();
        seen.stops++;
        return;
    }
    int rec = 0;
    while (rec < RECORDS && used[rec])
        rec++;
    if (rec == RECORDS) {
        op = "add_region: every record in use";
        return;
    }
    const uint32_t sizes[] = {256, 512, 1024, 2048, 1 + rng.below(4096)};
    const uint32_t pris[] = {0, 1, 2, 0xFFFFFFFE, 0xFFFFFFFF};
    const uint32_t start = rng.below(ARENA);
    const uint32_t size = std::min(sizes[rng.below(5)], ARENA - start);
    const uint32_t pri = pris[rng.below(5)];
    const uint32_t flags = rng.below(8);
    const vm_offset_t addr = (vm_offset_t)(uintptr_t)arena + start;

    std::ostringstream s;
    s << "add_region(record " << rec << ", 0x" << std::hex << addr << ", 0x" << size << ", flags "
      << flags << ", pri 0x" << pri << ")";
    op = s.str();

    const vm_offset_t min = round_up(addr);
    const vm_offset_t max = round_down(uint64_t{addr} + size);
    lmm_region &reg = recs[rec];
    if (max <= min) {
        std::memset(&reg, 0xA5, sizeof reg);
        const lmm_region before = reg;
        lmm_add_region(&m, &reg, addr, size, flags, pri);
        EXPECT_EQ(std::memcmp(&reg, &before, sizeof reg), 0) << op << " wrote the record";
        return;
    }
    bool overlaps = false, ahead = false;
    for (const ModelRegion &r : regions)
        if (max > r.min && min < r.max) {
            overlaps = true;
            ahead = ahead || r.ranks_ahead_of(pri, max - min);
        }
    if (ahead) {
        EXPECT_TRUE(lmmtest::stops_with([&] { lmm_add_region(&m, &reg, addr, size, flags, pri); },
                                        "lmm/lmm_add_region",
                                        "(reg->max <= r->min) || (reg->min >= r->max)"))
            << op;
        host::reset();
        seen.stops++;
        return;
    }
    if (overlaps) {
        op += ": skipped, it would overlap a region it ranks ahead of";
        return;
    }
    lmm_add_region(&m, &reg, addr, size, flags, pri);
    used[rec] = true;
    seen.regions++;
    regions.push_back({&reg, min, max, flags, pri, ages++});
}

// A range of granules none of which is free, with ragged ends that round inward to it; now
// and then a fragment inside one granule, which adds nothing.
void Walk::add_free() {
    const uint32_t g = rng.below(GRANULES);
    const vm_offset_t base = (vm_offset_t)(uintptr_t)arena;
    if (free_[g] || rng.one_in(10)) {
        const uint32_t k = 1 + rng.below(7);
        const vm_offset_t block = at(g) + k;
        const uint32_t size = rng.below(9 - k);
        op = "add_free of a fragment at +0x" + std::to_string(block - base);
        lmm_add_free(&m, block, size);
        return;
    }
    const uint32_t cap = 1 + rng.below(rng.one_in(4) ? GRANULES : 64);
    uint32_t n = 0;
    while (n < cap && g + n < GRANULES && !free_[g + n])
        n++;
    const vm_offset_t block = at(g) - rng.below(8);
    const uint32_t size = at(g + n) + rng.below(8) - block;
    op = "add_free(+0x" + std::to_string(block - base) + ", " + std::to_string(size) + ")";
    lmm_add_free(&m, block, size);
    give(g, n);
}

// Granules that are in one region and not free, with ragged ends that round outward to
// them: memory that was allocated, or never given to the manager.
void Walk::free_range() {
    uint32_t g = rng.below(GRANULES);
    const ModelRegion *r = nullptr;
    for (int tries = 0; tries < 16; tries++, g = rng.below(GRANULES))
        if (!free_[g] && (r = owner(g)) != nullptr)
            break;
    if (r == nullptr || free_[g]) {
        op = "free: nothing to free";
        return;
    }
    const uint32_t cap = 1 + rng.below(64);
    uint32_t n = 0;
    while (n < cap && g + n < GRANULES && !free_[g + n] && at(g + n) < r->max)
        n++;
    const uint32_t head = rng.below(8);
    const uint32_t tail = n == 1 ? rng.below(8 - head) : rng.below(8);
    const vm_offset_t block = at(g) + head;
    const uint32_t size = n * 8 - head - tail;
    op = "free(+0x" + std::to_string(block - at(0)) + ", " + std::to_string(size) + ")";
    lmm_free(&m, block, size);
    give(g, n);
    seen.frees++;
}

void Walk::alloc() {
    const uint32_t size = request_size();
    const uint32_t flags = rng.one_in(2) ? 0 : rng.below(8);
    void *got = lmm_alloc(&m, size, flags);
    // lmm_alloc is the general allocator's first fit without alignment or range.
    check_allocation({size, flags, 0, 0, 0, 0xFFFFFFFF}, got, "alloc");
}

void Walk::alloc_gen(bool anywhere) {
    const int32_t shifts[] = {-2, 0, 0, 1, 3, 4, 5, 8, 10, 12};
    Request q{
        request_size(), rng.one_in(2) ? 0 : rng.below(8), shifts[rng.below(10)], rng.next(), 0,
        0xFFFFFFFF};
    if (anywhere) {
        check_allocation(q, lmm_alloc_bits(&m, q.size, q.flags, q.align_shift, q.align_offset),
                         "alloc_bits");
        return;
    }
    if (rng.one_in(3)) {
        q.range_min = at(0) + rng.below(ARENA);
        // One in ten ends within 16 bytes of 2^32: short of it, exactly at it or past it.
        q.range_size = rng.one_in(10) ? (0 - q.range_min) + rng.below(32) - 16 : rng.below(ARENA);
    }
    check_allocation(q,
                     lmm_alloc_gen(&m, q.size, q.flags, q.align_shift, q.align_offset, q.range_min,
                                   q.range_size),
                     "alloc_gen");
}

void Walk::find_free() {
    vm_offset_t addr = at(0) + rng.below(ARENA + 64) - 32;
    op = "find_free(+0x" + std::to_string(addr - at(0)) + ")";
    const uint64_t start = round_up(addr);
    vm_offset_t want = 0xFFFFFFFF;
    uint32_t want_size = 0, want_flags = 0;
    for (uint32_t g = 0; g < GRANULES; g++) {
        if (!free_[g] || at(g) + 8 <= start)
            continue;
        want = std::max<uint64_t>(start, at(g));
        const ModelRegion *r = owner(g);
        want_flags = r->flags;
        uint32_t e = g;
        while (e < GRANULES && free_[e] && owner(e) == r)
            e++;
        want_size = at(e) - want;
        break;
    }
    uint32_t size = 0x5A5A5A5A, flags = 0x5A5A5A5A;
    lmm_find_free(&m, &addr, &size, &flags);
    seen.found += want_size != 0;
    EXPECT_EQ(addr, want) << op;
    EXPECT_EQ(size, want_size) << op;
    EXPECT_EQ(flags, want_flags) << op;
}

void Walk::remove_free() {
    const vm_offset_t block = at(0) + rng.below(ARENA + 64) - 32;
    const uint32_t size = rng.one_in(40) ? 0 : 1 + rng.below(ARENA / 4);
    op = "remove_free(+0x" + std::to_string(block - at(0)) + ", " + std::to_string(size) + ")";
    if (size == 0) {
        EXPECT_TRUE(lmmtest::stops_with([&] { lmm_remove_free(&m, block, size); },
                                        "lmm/lmm_remove_free", "rend > rstart"))
            << op;
        host::reset();
        seen.stops++;
        return;
    }
    lmm_remove_free(&m, block, size);
    const vm_offset_t first = std::max<vm_offset_t>(round_up(block), at(0));
    const vm_offset_t last = std::min<vm_offset_t>(round_up(uint64_t{block} + size), at(GRANULES));
    if (first < last)
        take(first, last);
    seen.removals++;
}

void Walk::alloc_nothing() {
    op = "alloc of 0 bytes";
    const bool gen = rng.one_in(2);
    EXPECT_TRUE(lmmtest::stops_with(
        [&] { (void)(gen ? lmm_alloc_gen(&m, 0, 0, 0, 0, 0, 0xFFFFFFFF) : lmm_alloc(&m, 0, 0)); },
        gen ? "lmm/lmm_alloc_gen" : "lmm/lmm_alloc", "size > 0"));
    host::reset();
    seen.stops++;
}

void Walk::step() {
    const uint32_t pick = rng.below(1000);
    if (pick < 60)
        add_region();
    else if (pick < 240)
        add_free();
    else if (pick < 380)
        free_range();
    else if (pick < 560)
        alloc();
    else if (pick < 700)
        alloc_gen(false);
    else if (pick < 800)
        alloc_gen(true);
    else if (pick < 880)
        remove_free();
    else if (pick < 985)
        find_free();
    else if (pick < 995)
        alloc_nothing();
    else {
        op = "clear";
        clear();
    }
}

void Walk::check() const {
    const std::vector<ModelRegion> want = ordered();
    std::vector<const lmm_region *> list = lmmtest::region_list(m);
    std::vector<const lmm_region *> want_list;
    for (const ModelRegion &r : want)
        want_list.push_back(r.rec);
    ASSERT_EQ(list, want_list) << "region list (invariant 7)";

    bool seen_free[GRANULES] = {};
    for (size_t i = 0; i < want.size(); i++) {
        const lmm_region &reg = *list[i];
        const ModelRegion &r = want[i];
        SCOPED_TRACE("region " + std::to_string(i));
        ASSERT_EQ(reg.min, r.min);
        ASSERT_EQ(reg.max, r.max);
        EXPECT_EQ(reg.flags, r.flags);
        EXPECT_EQ(reg.pri, r.pri);
        ASSERT_TRUE(reg.min < reg.max && reg.min % 8 == 0 && reg.max % 8 == 0) << "invariant 1";
        ASSERT_EQ(reg.nodes == nullptr, reg.free == 0) << "invariant 2";
        ASSERT_LE(reg.free, reg.max - reg.min) << "invariant 3";
        uint64_t sum = 0;
        vm_offset_t prev_end = 0;
        for (const lmm_node *n = reg.nodes; n != nullptr; n = n->next) {
            const vm_offset_t b = (vm_offset_t)(uintptr_t)n;
            ASSERT_TRUE(b % 8 == 0 && n->size % 8 == 0 && n->size >= 8) << "invariant 4";
            ASSERT_TRUE(b >= reg.min && uint64_t{b} + n->size <= reg.max) << "invariant 4";
            ASSERT_TRUE(n == reg.nodes || b > prev_end) << "invariant 5 at 0x" << std::hex << b;
            prev_end = b + n->size;
            sum += n->size;
            for (vm_offset_t a = b; a < prev_end; a += 8)
                seen_free[(a - at(0)) / 8] = true;
        }
        ASSERT_EQ(reg.free, sum) << "invariant 6";
        for (size_t j = 0; j < i; j++)
            ASSERT_TRUE(reg.max <= list[j]->min || reg.min >= list[j]->max) << "invariant 8";
    }
    for (uint32_t g = 0; g < GRANULES; g++)
        ASSERT_EQ(seen_free[g], free_[g]) << "granule +0x" << std::hex << g * 8;
    for (uint32_t g = 0; g < GRANULES; g++)
        if (!free_[g] && std::memcmp(&arena[g * 8], &patterned[g * 8], 8) != 0)
            FAIL() << "a granule outside free memory was written: +0x" << std::hex << g * 8;
}

uint64_t env_or(const char *name, uint64_t fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

TEST(LmmModel, RandomWalksAgreeWithTheGranuleModel) {
    const uint64_t steps = env_or("LMM_MODEL_STEPS", 4000);
    std::vector<uint64_t> seeds = {1, 2, 3, 4};
    if (std::getenv("LMM_MODEL_SEED") != nullptr)
        seeds = {env_or("LMM_MODEL_SEED", 1)};
    for (uint64_t seed : seeds) {
        Walk walk(seed);
        for (uint64_t i = 0; i < steps; i++) {
            walk.step();
            if (!testing::Test::HasFailure())
                walk.check();
            if (testing::Test::HasFailure()) {
                ADD_FAILURE() << "LMM_MODEL_SEED=" << seed << ", step " << i << ": "
                              << walk.last_op();
                return;
            }
        }
        const Coverage &c = walk.coverage();
        std::printf("seed %llu: %u allocations served, %u refused, %u regions, %u frees, "
                    "%u removals, %u searches found memory, %u expected stops\n",
                    (unsigned long long)seed, c.served, c.refused, c.regions, c.frees, c.removals,
                    c.found, c.stops);
        const unsigned least = (unsigned)std::min<uint64_t>(steps / 200, 20);
        EXPECT_GE(std::min({c.served, c.refused, c.regions, c.frees, c.removals, c.found}), least)
            << "seed " << seed << " hardly exercised the manager";
        EXPECT_GE(c.stops, least / 4) << "seed " << seed;
    }
}

} // namespace
