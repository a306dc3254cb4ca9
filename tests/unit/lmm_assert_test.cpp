// Every check of the memory manager: a representative case that breaks it, and the exact
// message it stops the machine with. Where one call breaks several checks, the row shows
// which one the operation makes first. The broken managers are built by hand: a free chain
// or a region record overwritten the way a stray write would.
#include "lmm_test_support.h"

namespace {

using lmmtest::A;
using lmmtest::ptr;
using lmmtest::stops_with;

// A manager with one region [0x1000, 0x2000) of the arena holding the free block
// [0x1100, 0x1200), and a second, lower-priority region [0x3000, 0x4000) without free memory.
struct Pool {
    lmm m;
    lmm_region reg, other;
    Pool() {
        lmm_clear(&m);
        lmm_add_region(&m, &reg, A(0x1000), 0x1000, 1, 2);
        lmm_add_region(&m, &other, A(0x3000), 0x1000, 0, 1);
        lmm_add_free(&m, A(0x1100), 0x100);
    }
    lmm_node *node() { return reg.nodes; }
    // A fake free block at an arena offset, linked behind the real one.
    lmm_node *fake_behind(uint32_t offset, uint32_t size) {
        lmm_node *fake = (lmm_node *)ptr(A(offset));
        fake->next = nullptr;
        fake->size = size;
        reg.nodes->next = fake;
        return fake;
    }
};

struct Case {
    const char *path;
    const char *expr;
    std::function<void(Pool &)> run;
};

void check(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        Pool p;
        EXPECT_TRUE(stops_with([&] { c.run(p); }, c.path, c.expr));
    }
}

const char *const INVARIANT_2 =
    "(reg->nodes == 0 && reg->free == 0) || ((vm_offset_t)reg->nodes >= reg->min)";

TEST(LmmChecks, AddRegion) {
    check({
        {"lmm/lmm_add_region", "(reg->max <= r->min) || (reg->min >= r->max)",
         [](Pool &p) {
             lmm_region r;
             lmm_add_region(&p.m, &r, A(0x1800), 0x1000, 0, 1);
         }},
        {"lmm/lmm_add_region", "r != reg",
         [](Pool &p) { lmm_add_region(&p.m, &p.other, A(0x8000), 0x1000, 0, 9); }},
    });
}

TEST(LmmChecks, AddFree) {
    check({
        {"lmm/lmm_add_free", "max >= min",
         [](Pool &p) { lmm_add_free(&p.m, A(0x1800), 0xFFFFFFFF); }},
        // The broken region lies far from the range: every region is tested.
        {"lmm/lmm_add_free", "reg->min < reg->max",
         [](Pool &p) {
             p.other.max = p.other.min;
             lmm_add_free(&p.m, A(0x1800), 8);
         }},
        {"lmm/lmm_add_free", "(reg->min & ALIGN_MASK) == 0",
         [](Pool &p) {
             p.other.min += 4;
             lmm_add_free(&p.m, A(0x1800), 8);
         }},
        {"lmm/lmm_add_free", "(reg->max & ALIGN_MASK) == 0",
         [](Pool &p) {
             p.other.max -= 1;
             lmm_add_free(&p.m, A(0x1800), 8);
         }},
        {"lmm/lmm_free", "block != 0",
         [](Pool &) {
             lmm m;
             lmm_clear(&m);
             lmm_region r;
             lmm_add_region(&m, &r, 0, 0x1000, 0, 0);
             lmm_add_free(&m, 0, 0x100);
         }},
    });
}

TEST(LmmChecks, Free) {
    check({
        {"lmm/lmm_free", "lmm != 0", [](Pool &) { lmm_free(nullptr, 0, 0); }},
        {"lmm/lmm_free", "block != 0", [](Pool &p) { lmm_free(&p.m, 0, 0); }},
        {"lmm/lmm_free", "size > 0", [](Pool &p) { lmm_free(&p.m, A(0x1800), 0); }},
        {"lmm/lmm_free", "reg != 0", [](Pool &p) { lmm_free(&p.m, A(0x2000), 8); }},
        // A region met on the way to the right one.
        {"lmm/lmm_free", INVARIANT_2,
         [](Pool &p) {
             p.reg.nodes = (lmm_node *)ptr(A(0x800));
             lmm_free(&p.m, A(0x3000), 8);
         }},
        {"lmm/lmm_free", INVARIANT_2,
         [](Pool &p) {
             p.other.free = 8;
             lmm_free(&p.m, A(0x3000), 8);
         }},
        {"lmm/lmm_free", "size <= reg->max - block",
         [](Pool &p) { lmm_free(&p.m, A(0x1F00), 0x101); }},
        {"lmm/lmm_free", "reg->free <= reg->max - reg->min",
         [](Pool &p) {
             p.reg.free = 0xFF8;
             lmm_free(&p.m, A(0x1800), 0x10);
         }},
        {"lmm/lmm_free", "(vm_offset_t)prevnode + prevnode->size == (vm_offset_t)node",
         [](Pool &p) { lmm_free(&p.m, A(0x11F8), 8); }},
        {"lmm/lmm_free", "(vm_offset_t)node + size == (vm_offset_t)nextnode",
         [](Pool &p) {
             lmm_free(&p.m, A(0x1400), 0x100);
             lmm_free(&p.m, A(0x1200), 0x208);
         }},
        // Freed twice: the block begins exactly at a free block.
        {"lmm/lmm_free", "(nextnode == 0) || ((vm_offset_t)node + size <= (vm_offset_t)nextnode)",
         [](Pool &p) { lmm_free(&p.m, A(0x1100), 8); }},
        {"lmm/lmm_free", "(nextnode == 0) || ((vm_offset_t)node + size <= (vm_offset_t)nextnode)",
         [](Pool &p) { lmm_free(&p.m, A(0x1000), 0x108); }},
    });
}

// lmm_alloc and lmm_alloc_gen make the same checks in the same order; lmm_alloc_bits
// reaches them through lmm_alloc_gen.
using Alloc = std::function<void *(lmm *, uint32_t, uint32_t)>;

void check_allocator(const char *path, const Alloc &alloc) {
    check({
        {path, "lmm != 0", [&](Pool &) { alloc(nullptr, 0, 0); }},
        {path, "size > 0", [&](Pool &p) { alloc(&p.m, 0, 0); }},
        {path, INVARIANT_2,
         [&](Pool &p) {
             p.reg.nodes = nullptr;
             p.reg.free = 8;
             alloc(&p.m, 8, 0);
         }},
        // Tested also in a region whose flags the request then skips.
        {path, "reg->free <= reg->max - reg->min",
         [&](Pool &p) {
             p.reg.free = 0x1008;
             alloc(&p.m, 8, 0x100);
         }},
        {path, "((vm_offset_t)node & ALIGN_MASK) == 0",
         [&](Pool &p) {
             p.reg.nodes = (lmm_node *)ptr(A(0x1104));
             alloc(&p.m, 8, 0);
         }},
        {path, "((vm_offset_t)node->size & ALIGN_MASK) == 0",
         [&](Pool &p) {
             p.node()->size = 0x104;
             alloc(&p.m, 8, 0);
         }},
        {path, "(node->next == 0) || (node->next > node)",
         [&](Pool &p) {
             p.node()->next = p.node();
             alloc(&p.m, 8, 0);
         }},
        // Reached only because the first block is too small for the request.
        {path, "(vm_offset_t)node < reg->max",
         [&](Pool &p) {
             p.fake_behind(0x2000, 0x1000);
             alloc(&p.m, 0x200, 0);
         }},
        {path, "reg->free >= size",
         [&](Pool &p) {
             p.reg.free = 8;
             alloc(&p.m, 0x10, 0);
         }},
    });
}

TEST(LmmChecks, Alloc) {
    check_allocator("lmm/lmm_alloc", lmm_alloc);
}

TEST(LmmChecks, AllocGen) {
    check_allocator("lmm/lmm_alloc_gen", [](lmm *m, uint32_t size, uint32_t flags) {
        return lmm_alloc_gen(m, size, flags, 3, 0, 0, 0xFFFFFFFF);
    });
}

TEST(LmmChecks, AllocBitsReportsTheGeneralAllocator) {
    check_allocator("lmm/lmm_alloc_gen", [](lmm *m, uint32_t size, uint32_t flags) {
        return lmm_alloc_bits(m, size, flags, 0, 0);
    });
}

TEST(LmmChecks, FindFree) {
    const auto find = [](Pool &p) {
        vm_offset_t addr = A(0x1000);
        uint32_t size, flags;
        lmm_find_free(&p.m, &addr, &size, &flags);
    };
    check({
        {"lmm/lmm_find_free", "(vm_offset_t)node >= reg->min",
         [&](Pool &p) {
             lmm_node *low = (lmm_node *)ptr(A(0x800));
             low->next = p.node();
             low->size = 8;
             p.reg.nodes = low;
             find(p);
         }},
        {"lmm/lmm_find_free", "(vm_offset_t)node < reg->max",
         [&](Pool &p) {
             p.fake_behind(0x2000, 0x1000);
             vm_offset_t addr = A(0x1300);
             uint32_t size, flags;
             lmm_find_free(&p.m, &addr, &size, &flags);
         }},
    });
}

TEST(LmmChecks, RemoveFree) {
    check({
        {"lmm/lmm_remove_free", "rend > rstart",
         [](Pool &p) { lmm_remove_free(&p.m, A(0x1100), 0); }},
        {"lmm/lmm_remove_free", "rend > rstart",
         [](Pool &p) { lmm_remove_free(&p.m, A(0x1100), 0 - A(0x1000)); }},
        // The removal's allocation meets the chain that the search walked past.
        {"lmm/lmm_alloc_gen", "reg->free >= size",
         [](Pool &p) {
             p.reg.free = 8;
             lmm_remove_free(&p.m, A(0x1000), 0x1000);
         }},
    });
}

// The overlap test comes before the record is linked: the list stays as it was.
TEST(LmmChecks, AFailedOverlapTestLeavesTheListAlone) {
    Pool p;
    lmm_region r;
    EXPECT_TRUE(stops_with([&] { lmm_add_region(&p.m, &r, A(0x1800), 0x100, 0, 1); },
                           "lmm/lmm_add_region", "(reg->max <= r->min) || (reg->min >= r->max)"));
    EXPECT_EQ(lmmtest::region_list(p.m), (std::vector<const lmm_region *>{&p.reg, &p.other}));
}

} // namespace
