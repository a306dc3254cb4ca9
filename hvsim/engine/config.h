// A machine's configuration: its RAM, its budgets and its record bounds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hvsim {

struct Config {
    uint64_t ram_size = 32ull << 20;               // bytes, a multiple of 4 KiB, 1 MiB .. 3 GiB
    uint64_t instruction_budget = 0;               // 0: unlimited
    std::chrono::milliseconds time_budget{10'000}; // wall time of all runs together
    // Entries kept of each record (log, port trace, simulator operations, and the
    // hypervisor's hypercalls and deliveries); later ones are only counted, so that a guest
    // looping on OUT or a hypercall until the budget ends cannot exhaust the host's memory.
    size_t record_limit = 1u << 18;
    // Bytes kept of each record, texts included: a guest logging long lines in a loop
    // reaches this long before the entry limit.
    size_t record_bytes = 8u << 20;
};

} // namespace hvsim
