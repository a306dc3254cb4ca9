// How a run ended and what it leaves: the end reason and the Result a run returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hvsim/engine/registers.h"
#include "hvsim/engine/screen.h"
#include "hvsim/protocol/run_records.h"
#include "hvsim/result/verdict.h"

namespace hvsim {

// Why a run ended.
enum class EndReason {
    none,               // not ended (a partial run stopped at its target)
    spin,               // a block that is a jump to itself (EB FE, E9 FB FF FF FF)
    halt,               // HLT (detail says whether interrupts were enabled)
    triple_fault,       // delivery of a double fault failed: the machine resets
    guest_exit,         // the guest ended itself (exit hypercall); exit_status is set
    instruction_budget, // Config::instruction_budget executed
    time_budget,        // Config::time_budget of wall time used
    unhandled_fault,    // an exception or memory access nobody could handle
    internal_error,     // the machine itself failed (Unicorn error, broken invariant)
    debug_exit,         // a write to the PC's isa-debug-exit port (hvsim/pc/pc_devices.h)
};
std::string_view to_string(EndReason reason);

// A run's outcome: how it ended, the machine's state at the end, and its records whole.
struct Result : RunRecords {
    EndReason reason = EndReason::none;
    std::string detail;  // one line, e.g. "at 0x00101234 (panic+0x4f)"
    std::string summary; // the program's summary line for this run

    Registers registers;
    Screen screen;
    uint64_t instructions = 0;
    double seconds = 0;
    std::optional<uint32_t> spin_address;
    std::string spin_symbol;
    std::optional<int32_t> exit_status; // guest runs
    // The judge's verdict (hvsim/result/verdict.h) of a run that ran the image; summary is its
    // line.
    std::optional<Verdict> verdict;
};

} // namespace hvsim
