// What the machine stops for and hands to its platform: an exception or interrupt, and a
// system instruction it emulates.
#pragma once

#include <cstdint>
#include <optional>

namespace hvsim {

// An exception or interrupt as the Machine hands it to the Platform.
struct Interrupt {
    uint32_t vector = 0;
    uint32_t instruction = 0;           // address of the instruction that raised it
    std::optional<uint32_t> error_code; // present for 8, 10-14, 17 (and injected ones)
    bool software = false;              // INT n / INT3 / INTO: EIP is already after the instruction
    bool injected = false;              // made by Machine::inject_exception
    bool external = false; // a device's interrupt request (EIP is the next instruction)
};

// A system instruction the machine stopped before (Platform::on_system_instruction).
struct SystemInstruction {
    enum Kind {
        rdmsr,
        wrmsr,
        rdtsc,
        rdtscp,
        mov_to_cr4,
        // Only where the platform emulates_paging_instructions():
        invlpg,
        mov_to_cr0,
        mov_to_cr2,
        mov_to_cr3,
        mov_from_cr0,
        mov_from_cr2,
        mov_from_cr3,
    } kind = rdmsr;
    uint32_t address = 0, length = 0;
    // MOV to or from a control register: the general register (UC_X86_REG_*) it copies or
    // loads.
    int source = 0;
    // Caught by a code hook just before it runs: the platform may leave EIP at it, and the
    // engine then runs it itself.
    bool engine_may_run = false;
};

} // namespace hvsim
