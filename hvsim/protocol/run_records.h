// What a run records as it goes: the simulator's log and the kernel's name, the port
// trace, the simulator operations and the machine's diagnostics. The machine keeps each
// within the record bounds (Config::record_limit, record_bytes) and counts the rest; a
// Result holds them whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hvsim {

// One IN or OUT, in program order. `out` is true for OUT. `eip` is approximate (Unicorn's
// EIP inside a port hook is the start of the block).
struct PortAccess {
    uint16_t port = 0;
    uint8_t size = 0; // 1, 2 or 4
    uint32_t value = 0;
    bool out = false;
    bool operator==(const PortAccess &) const = default;
};

// One simulator operation (marker call), in program order: code = EBX - SIM_CALL_BASE.
struct SimOp {
    uint32_t op = 0;
    uint32_t ecx = 0, edx = 0;
    uint32_t eip = 0;                // address of the marker instruction
    size_t ports_before = 0;         // port accesses recorded before it: the trace's order
    std::optional<std::string> text; // the text operations 2 and 8 read (nullopt: none)
};

// Host-side texts of an entry, for the byte bound of its record.
inline size_t held_bytes(const SimOp &op) {
    return sizeof op + (op.text ? op.text->size() : 0);
}

// A platform's event in the trace (a hypercall, a delivered fault): it happened after the
// first `ports_before` port accesses and `sim_ops_before` simulator operations.
struct TraceLine {
    size_t ports_before = 0, sim_ops_before = 0;
    std::string text;
};

struct RunRecords {
    std::vector<std::string> log; // one entry per op-2 text
    // Operation 8: nullopt when the kernel never reported its name; otherwise the name, or
    // nullopt within for a null pointer (or a name that could not be read).
    std::optional<std::optional<std::string>> kernel_name;
    std::vector<PortAccess> ports;
    std::vector<SimOp> sim_ops;
    std::vector<std::string> diagnostics; // machine-side problems (bad texts, disassembly)
    // Entries past Config::record_limit or Config::record_bytes, counted but not kept.
    uint64_t log_dropped = 0, ports_dropped = 0, sim_ops_dropped = 0;
};

} // namespace hvsim
