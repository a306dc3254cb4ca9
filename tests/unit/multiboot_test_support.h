// What the Multiboot tests share: a record builder, a pool over the host's stand-in for the
// memory after the image, and a reader of a pool's free blocks.
//
// On the host the "physical" addresses of a record are addresses in the test process, so
// every range a test places (command lines, module arrays, name strings, contents) lives in
// the arena at boot_image_end, and offsets are given from its start.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "support/kernel.h"

namespace mbtest {

// A free block [begin, end) of a pool, as offsets or addresses.
using Range = std::pair<uint64_t, uint64_t>;
using Ranges = std::vector<Range>;

inline uintptr_t arena() {
    return host::image_end();
}
inline char *arena_at(uint32_t offset) {
    return reinterpret_cast<char *>(arena() + offset);
}
inline uint32_t arena_addr(uint32_t offset) {
    return static_cast<uint32_t>(arena() + offset);
}

// Writes a zero-terminated text into the arena and returns its address.
inline uint32_t put_text(uint32_t offset, const std::string &text) {
    std::memcpy(arena_at(offset), text.c_str(), text.size() + 1);
    return arena_addr(offset);
}

// Every free block of every region of the pool, in ascending address order.
inline Ranges free_blocks(const lmm &pool) {
    Ranges out;
    for (const lmm_region *r = pool.regions; r != nullptr; r = r->next)
        for (const lmm_node *n = r->nodes; n != nullptr; n = n->next) {
            const uint64_t begin = reinterpret_cast<uintptr_t>(n);
            out.emplace_back(begin, begin + n->size);
        }
    std::sort(out.begin(), out.end());
    return out;
}

// The same blocks as offsets from the arena's start.
inline Ranges free_offsets(const lmm &pool) {
    Ranges out = free_blocks(pool);
    for (Range &r : out) {
        r.first -= arena();
        r.second -= arena();
    }
    return out;
}

inline uint32_t free_total(const lmm &pool) {
    uint32_t total = 0;
    for (const lmm_region *r = pool.regions; r != nullptr; r = r->next)
        total += r->free;
    return total;
}

// malloc_lmm as one region over the whole arena, all of it free: room for the parser.
inline void fill_heap_from_arena() {
    static lmm_region region;
    lmm_clear(&malloc_lmm);
    lmm_add_region(&malloc_lmm, &region, arena_addr(0), host::image_arena_size, 0, 0);
    lmm_add_free(&malloc_lmm, arena_addr(0), host::image_arena_size);
}

} // namespace mbtest
