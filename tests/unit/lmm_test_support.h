// What the memory-manager and heap tests share: an arena of real memory at a fixed place in
// the 32-bit test process, readers of a manager's free blocks, and a check that a call stops
// the machine with one exact assertion message.
//
// The manager writes its free-block headers into the memory it manages, so every free range
// a test declares must be memory the process owns. Tests give addresses as offsets from the
// arena's start; the arena is aligned to 64 KiB, so an offset keeps its low 16 bits and the
// alignment examples (4096, 8192 ...) behave as they would at the same physical address.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

#include "support/kernel.h"

namespace lmmtest {

constexpr uint32_t ARENA_SIZE = 1u << 20;
alignas(1u << 16) inline unsigned char arena_storage[ARENA_SIZE];

inline vm_offset_t arena_base() {
    return (vm_offset_t)(uintptr_t)arena_storage;
}
// The address of an arena offset.
inline vm_offset_t A(uint32_t offset) {
    return arena_base() + offset;
}
inline uint32_t offset_of(const void *p) {
    return (vm_offset_t)(uintptr_t)p - arena_base();
}
inline void *ptr(vm_offset_t addr) {
    return (void *)(uintptr_t)addr;
}

// A free block [begin, end).
struct Block {
    vm_offset_t begin;
    vm_offset_t end;
    bool operator==(const Block &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Block &b) {
    return os << "[0x" << std::hex << b.begin << ", 0x" << b.end << ")" << std::dec;
}

// The chain of one region as arena offsets, in chain order.
inline std::vector<Block> blocks(const lmm_region &reg) {
    std::vector<Block> out;
    for (const lmm_node *n = reg.nodes; n != nullptr; n = n->next)
        out.push_back({offset_of(n), offset_of(n) + n->size});
    return out;
}

// Every chain of the manager, region after region in list order.
inline std::vector<Block> blocks(const lmm &m) {
    std::vector<Block> out;
    for (const lmm_region *r = m.regions; r != nullptr; r = r->next)
        for (const Block &b : blocks(*r))
            out.push_back(b);
    return out;
}

// The bytes a list of blocks covers: what a region's free count must read.
inline uint32_t total(const std::vector<Block> &bs) {
    uint32_t sum = 0;
    for (const Block &b : bs)
        sum += b.end - b.begin;
    return sum;
}

// The regions in list order.
inline std::vector<const lmm_region *> region_list(const lmm &m) {
    std::vector<const lmm_region *> out;
    for (const lmm_region *r = m.regions; r != nullptr; r = r->next)
        out.push_back(r);
    return out;
}

// Runs fn, which must stop the machine through ASSERT (kind "assertion") or AFFIRM (kind
// "affirmation") in source `path` with expression `expr`. panic writes its message twice,
// once straight to the log and once through the console line; both lines must be exactly
// "<path>:<line>: failed <kind> `<expr>'".
inline testing::AssertionResult stops_with(const std::function<void()> &fn, const std::string &path,
                                           const std::string &expr,
                                           const std::string &kind = "assertion") {
    std::vector<std::string> log;
    try {
        log = host::expect_stop(fn);
    } catch (const std::logic_error &) {
        return testing::AssertionFailure() << "returned instead of stopping with `" << expr << "'";
    }
    if (log.size() != 2 || log[0] != log[1])
        return testing::AssertionFailure()
               << "expected one message logged twice, got " << testing::PrintToString(log);
    const std::string &line = log[0];
    const std::string head = path + ":";
    const std::string tail = ": failed " + kind + " `" + expr + "'";
    const bool shaped =
        line.size() > head.size() + tail.size() && line.starts_with(head) && line.ends_with(tail);
    const std::string number =
        shaped ? line.substr(head.size(), line.size() - head.size() - tail.size()) : "";
    if (!shaped || number.find_first_not_of("0123456789") != std::string::npos)
        return testing::AssertionFailure()
               << "got \"" << line << "\", expected \"" << path << ":<line>" << tail << "\"";
    return testing::AssertionSuccess();
}

inline testing::AssertionResult stops_with_panic(const std::function<void()> &fn,
                                                 const std::string &message) {
    std::vector<std::string> log;
    try {
        log = host::expect_stop(fn);
    } catch (const std::logic_error &) {
        return testing::AssertionFailure() << "returned instead of panicking";
    }
    if (log != std::vector<std::string>{message, message})
        return testing::AssertionFailure() << "got " << testing::PrintToString(log);
    return testing::AssertionSuccess();
}

} // namespace lmmtest
