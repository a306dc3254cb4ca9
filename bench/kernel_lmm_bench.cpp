// Heap and memory-manager figures on a pool shaped like a guest boot's: one region over the
// low 16 MiB with everything from 1 MiB up free. On the host a 16 MiB static arena stands in
// for [0, 16 MiB), so the 32-bit arithmetic and the in-band headers are the real ones.
//
// Printed: allocations per second for _malloc and _malloc_aligned(4096, ...), and the cost of
// lmm_remove_free over pools cut into many small free blocks. Each figure is the best of
// several rounds; the pool is rebuilt before every round and the rebuild is not timed.
#include "support/kernel.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr uint32_t POOL = 16u << 20;
constexpr uint32_t FREE_FROM = 1u << 20;
constexpr int ROUNDS = 5;
alignas(4096) unsigned char pool_memory[POOL];
lmm_region pool_region;

vm_offset_t base() {
    return (vm_offset_t)(uintptr_t)pool_memory;
}

// The guest boot's pool: one region, flags 0, priority 1, free from 1 MiB.
void guest_pool() {
    malloc_lmm_in_use = 0;
    lmm_clear(&malloc_lmm);
    lmm_add_region(&malloc_lmm, &pool_region, base(), POOL, 0, 1);
    lmm_add_free(&malloc_lmm, base() + FREE_FROM, POOL - FREE_FROM);
}

// The same region with `blocks` free blocks of `block` bytes, `gap` bytes apart, from 1 MiB.
// Added from the top down, so that each one is linked at the front of the chain.
void fragmented_pool(uint32_t blocks, uint32_t block, uint32_t gap) {
    lmm_clear(&malloc_lmm);
    lmm_add_region(&malloc_lmm, &pool_region, base(), POOL, 0, 1);
    for (uint32_t i = blocks; i-- > 0;)
        lmm_add_free(&malloc_lmm, base() + FREE_FROM + i * (block + gap), block);
}

template <typename Setup, typename Work> double best_seconds(Setup setup, Work work) {
    double best = 1e30;
    for (int round = 0; round < ROUNDS; round++) {
        setup();
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// Runs `count` calls of alloc on a fresh guest pool and prints the rate.
template <typename Alloc> void allocation_rate(const char *name, uint32_t count, Alloc alloc) {
    uint32_t served = 0;
    const double s = best_seconds(guest_pool, [&] {
        served = 0;
        for (uint32_t i = 0; i < count; i++)
            served += alloc(i) != nullptr;
    });
    std::printf("  %-34s %8u calls, %8u served, %9.3f ms, %12.0f allocations/s\n", name, count,
                served, s * 1e3, served / s);
}

void removal_cost(uint32_t blocks, uint32_t from_block, uint32_t to_block) {
    const uint32_t block = 32, gap = 32, stride = block + gap;
    const vm_offset_t start = base() + FREE_FROM + from_block * stride;
    const uint32_t size = (to_block - from_block) * stride;
    const double s = best_seconds([&] { fragmented_pool(blocks, block, gap); },
                                  [&] { lmm_remove_free(&malloc_lmm, start, size); });
    const uint32_t removed = to_block - from_block;
    std::printf("  %7u blocks, removing blocks %6u to %6u: %9.3f ms, %9.1f ns per removed block\n",
                blocks, from_block, to_block, s * 1e3, s * 1e9 / removed);
}

} // namespace

int main() {
    std::printf("pool: one region of 16 MiB at 0x%08x standing in for [0, 16 MiB), free from "
                "1 MiB\n\n",
                (unsigned)base());

    std::printf("allocation rate (the pool's single free block shrinks from the front):\n");
    allocation_rate("_malloc(24)", 400000, [](uint32_t) { return _malloc(24); });
    allocation_rate("_malloc(1 .. 256)", 100000,
                    [](uint32_t i) { return _malloc(1 + (i * 2654435761u >> 24)); });
    allocation_rate("_malloc_aligned(4096, 4096)", 3000,
                    [](uint32_t) { return _malloc_aligned(4096, 4096); });
    // Every call leaves the rest of the previous page free ahead of its own, and the next
    // call walks all of those leftovers first: first fit at its worst.
    allocation_rate("_malloc_aligned(4096, 24)", 3000,
                    [](uint32_t) { return _malloc_aligned(4096, 24); });
    std::printf("\nlmm_remove_free over a fragmented pool (32-byte free blocks, 32 bytes apart;\n"
                "every removed block costs a search and an allocation that walk the chain\n"
                "from its start):\n");
    for (uint32_t blocks : {1024u, 4096u, 16384u}) {
        removal_cost(blocks, 0, blocks);
        removal_cost(blocks, blocks / 2, blocks);
        removal_cost(blocks, blocks - 16, blocks);
    }
    return 0;
}
