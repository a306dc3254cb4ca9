// What the command line says about one run, shared by the host boot and the guest boot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hvsim {

struct RunOptions {
    std::string image;                  // the ELF file to boot
    uint64_t ram_size = 32ull << 20;    // --mem, in bytes
    std::optional<std::string> cmdline; // --cmdline (host boot)
    std::vector<std::string> modules;   // --module FILE[=STRING] as given (host boot)
    unsigned processors = 1;            // --smp N (host boot)
    bool screen = false;                // --screen: print the final 80x25 screen
    bool serial = false;                // --serial: what COM1 and port 0xE9 received
    bool trace = false;                 // --trace: the ordered trace (hvsim/result/report.h)
    std::optional<std::string> json;    // --json FILE: the whole result
    bool tap = false;                   // --tap: the run as TAP (hvsim/result/test_cases.h)
    std::optional<std::string> junit;   // --junit FILE: the run as JUnit XML
    std::string ran;                    // the image that ran (its file), for --junit
    std::optional<uint64_t> instruction_budget; // --instruction-budget N
    std::optional<uint64_t> time_budget_ms;     // --time-budget: milliseconds
    // --tlb (host boot): "strict" keeps every translation until x86 lets it go
    // (hvsim/pc/strict_paging.h), "engine" is the engine's own TLB, which forgets by chance.
    std::string tlb = "engine";
    bool log_streamed = false; // the log was printed as the guest wrote it, not at the end
};

} // namespace hvsim
