// What the block hook remembers of each block shape it has seen, so that a block start costs
// a table look-up: the hot table the hook reads for every block, and the entries behind it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "hvsim/engine/machine.h"

namespace hvsim {

// What the block hook reads for every block, apart from the rest: 16 bytes a slot.
struct BlockHot {
    uint64_t address = ~0ull;
    uint32_t size = 0;
    // The block's instruction count, or `slow` when its start has more to do than count
    // (markers, checked ports, a spin, a DS/ES load, STI/POPF/IRET): a step past every due_.
    uint32_t step = 0;
    static constexpr uint32_t slow = 1u << 30;
};
static_assert(sizeof(BlockHot) == 16);

// Instruction counts and spin shapes of translated blocks, computed once per block start
// and size. A direct-mapped table: a collision only costs a recount.
struct BlockCache {
    struct Entry {
        uint64_t address = ~0ull;
        uint32_t size = 0;
        uint32_t count = 0;
        bool spin = false;
        bool loads_data_segment = false; // its last instruction loads DS or ES
        bool changes_if = false;         // STI, POPF or IRET: look at the line after it
        // Anything but counting to do at its start: markers, checked ports, a spin, a load
        // of DS or ES.
        bool attention = false;
        // The first instruction that accesses memory through DS, through ES (none: ~0),
        // once accesses_known.
        bool accesses_known = false;
        uint64_t ds_access = ~0ull, es_access = ~0ull;
        // The block's marker instructions.
        std::vector<uint32_t> markers;
        std::vector<uint32_t> ports; // its IN and OUT instructions
        // Its system instructions (Platform::emulates_system_instructions).
        std::vector<std::pair<uint32_t, SystemInstruction>> system;
    };
    using Hot = BlockHot;
    static constexpr size_t slots = 1u << 13;
    static size_t index(uint64_t address) { return (address ^ (address >> 13)) & (slots - 1); }
    std::vector<Entry> table = std::vector<Entry>(slots);
    std::vector<Hot> hot = std::vector<Hot>(slots);
    Entry &slot(uint64_t address) { return table[index(address)]; }
};

} // namespace hvsim
