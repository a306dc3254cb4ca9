// The processor's model as a kernel sees it: CPUID is the engine's for a real processor it
// models, Broadwell (SMEP, SMAP, RDTSCP; no processor the engine models has UMIP), which
// the machine chooses when it opens the engine; and the instructions the engine would
// answer from the host or let through are answered from that model: CR4 takes
// only the bits CPUID offers (#GP(0) for any other, as a processor refuses them), RDTSC
// and RDTSCP count the machine's instruction clock (so that a run is the same every time;
// IA32_TIME_STAMP_COUNTER moves it), and RDTSCP is #UD unless CPUID offers it.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <optional>

namespace hvsim {

constexpr int engine_cpu_model = UC_CPU_X86_BROADWELL;

struct CpuidLeaf {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

struct CpuidFeatures {
    uint32_t leaf1_ecx = 0, leaf1_edx = 0;
    CpuidLeaf leaf1;       // whole, as the engine answers it for processor 0
    uint32_t max_leaf = 0; // leaf 0's EAX
    CpuidLeaf leafb[2];    // leaf 0xB, subleaves 0 and 1 (when max_leaf has it)
    uint32_t leaf7_ebx = 0, leaf7_ecx = 0;
    uint32_t ext1_edx = 0; // leaf 0x80000001
};

// What the engine's CPUID reports (measured once on an engine of its own).
const CpuidFeatures &engine_cpuid();

// The CR4 bits a processor with these features accepts.
constexpr uint32_t cr4_offered(const CpuidFeatures &f) {
    auto has = [](uint32_t word, unsigned bit) { return (word >> bit) & 1; };
    uint32_t bits = 1u << 8; // PCE: always
    const struct {
        unsigned cr4_bit;
        uint32_t word;
        unsigned feature_bit;
    } rows[] = {
        {0, f.leaf1_edx, 1},   // VME
        {1, f.leaf1_edx, 1},   // PVI
        {2, f.leaf1_edx, 4},   // TSD: TSC
        {3, f.leaf1_edx, 2},   // DE
        {4, f.leaf1_edx, 3},   // PSE
        {5, f.leaf1_edx, 6},   // PAE
        {6, f.leaf1_edx, 7},   // MCE
        {7, f.leaf1_edx, 13},  // PGE
        {9, f.leaf1_edx, 24},  // OSFXSR: FXSR
        {10, f.leaf1_edx, 25}, // OSXMMEXCPT: SSE
        {11, f.leaf7_ecx, 2},  // UMIP
        {12, f.leaf7_ecx, 16}, // LA57
        {13, f.leaf1_ecx, 5},  // VMXE
        {14, f.leaf1_ecx, 6},  // SMXE
        {16, f.leaf7_ebx, 0},  // FSGSBASE
        {18, f.leaf1_ecx, 26}, // OSXSAVE
        {20, f.leaf7_ebx, 7},  // SMEP
        {21, f.leaf7_ebx, 20}, // SMAP
        {22, f.leaf7_ecx, 3},  // PKE
    };
    for (const auto &r : rows)
        if (has(r.word, r.feature_bit))
            bits |= 1u << r.cr4_bit;
    return bits; // PCIDE (17) needs long mode: never in this 32-bit machine
}

// The engine answers CPUID as one processor, APIC ID 0. For the leaves that name the
// processor (1: the initial APIC ID in EBX[31:24]; 0xB: the x2APIC ID in EDX) the answer
// of processor `apic_id` with CR4 `cr4` (leaf 1's OSXSAVE follows CR4.OSXSAVE); nullopt for
// every other leaf, which the engine answers alike for all.
std::optional<CpuidLeaf> cpuid_naming_processor(uint32_t leaf, uint32_t subleaf, uint8_t apic_id,
                                                uint32_t cr4);

constexpr bool has_rdtscp(const CpuidFeatures &f) {
    return (f.ext1_edx >> 27) & 1;
}

} // namespace hvsim
