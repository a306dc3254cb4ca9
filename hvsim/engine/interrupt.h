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
    enum Kind { rdmsr, wrmsr, rdtsc, rdtscp, mov_to_cr4 } kind = rdmsr;
    uint32_t address = 0, length = 0;
    int source = 0; // MOV to CR4: the general register (UC_X86_REG_*) it copies
};

} // namespace hvsim
