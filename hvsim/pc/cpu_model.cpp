/*
 * Asks a short-lived engine for the CPUID leaves the machine needs and keeps the answers for the
 * life of the program. The first call of engine_cpuid runs measure; later calls return the same
 * object. cpuid_naming_processor copies a leaf from it and patches in what differs between
 * processors, so the shared values stay as measured.
 */
#include "hvsim/pc/cpu_model.h"

#include <unicorn/unicorn.h>

#include <stdexcept>
#include <string>

namespace hvsim {
namespace {

// A failed call of the measuring engine: no machine is running yet, so it throws, and the
// machine that asked for the model fails to open.
void measured(uc_err err, const char *call) {
    if (err != UC_ERR_OK)
        throw std::runtime_error(std::string("reading the engine's CPUID: ") + call + ": " +
                                 uc_strerror(err));
}

CpuidFeatures measure() {
    uc_engine *uc = nullptr;
    if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc) != UC_ERR_OK)
        throw std::runtime_error("cannot open an engine to read its CPUID");
    // Closes the engine on every way out, including the exceptions thrown below.
    struct Close {
        uc_engine *uc;
        ~Close() { uc_close(uc); }
    } close{uc};
    // Unicorn takes the model and the buffer size only before the engine initialises, so both come
    // ahead of the first mapping.
    measured(uc_ctl_set_cpu_model(uc, engine_cpu_model), "uc_ctl_set_cpu_model");
    measured(uc_ctl_set_tcg_buffer_size(uc, 1u << 20), "uc_ctl_set_tcg_buffer_size");
    const uint8_t cpuid[] = {0x0F, 0xA2};
    measured(uc_mem_map(uc, 0, 0x1000, UC_PROT_ALL), "uc_mem_map");
    measured(uc_mem_write(uc, 0, cpuid, sizeof cpuid), "uc_mem_write");
    // Runs the one CPUID instruction at address 0 and returns a single register. The inputs are
    // written anew for each run because CPUID overwrites EAX and ECX.
    auto leaf = [&](uint32_t eax, uint32_t ecx, int reg) {
        uint32_t zero = 0, out = 0;
        measured(uc_reg_write(uc, UC_X86_REG_EAX, &eax), "uc_reg_write");
        measured(uc_reg_write(uc, UC_X86_REG_ECX, &ecx), "uc_reg_write");
        measured(uc_reg_write(uc, UC_X86_REG_EIP, &zero), "uc_reg_write");
        if (uc_emu_start(uc, 0, sizeof cpuid, 0, 1) != UC_ERR_OK)
            throw std::runtime_error("the engine's CPUID did not run");
        measured(uc_reg_read(uc, reg, &out), "uc_reg_read");
        return out;
    };
    auto whole = [&](uint32_t eax, uint32_t ecx) {
        return CpuidLeaf{leaf(eax, ecx, UC_X86_REG_EAX), leaf(eax, ecx, UC_X86_REG_EBX),
                         leaf(eax, ecx, UC_X86_REG_ECX), leaf(eax, ecx, UC_X86_REG_EDX)};
    };
    CpuidFeatures f;
    f.leaf1_ecx = leaf(1, 0, UC_X86_REG_ECX);
    f.leaf1_edx = leaf(1, 0, UC_X86_REG_EDX);
    f.leaf1 = whole(1, 0);
    f.max_leaf = leaf(0, 0, UC_X86_REG_EAX);
    // A processor may answer a leaf above its maximum with another leaf's data, so the maximum is
    // checked first and the fields otherwise stay zero.
    if (f.max_leaf >= 0xB)
        f.leafb[0] = whole(0xB, 0), f.leafb[1] = whole(0xB, 1);
    if (leaf(0, 0, UC_X86_REG_EAX) >= 7) {
        f.leaf7_ebx = leaf(7, 0, UC_X86_REG_EBX);
        f.leaf7_ecx = leaf(7, 0, UC_X86_REG_ECX);
    }
    if (leaf(0x80000000, 0, UC_X86_REG_EAX) >= 0x80000001)
        f.ext1_edx = leaf(0x80000001, 0, UC_X86_REG_EDX);
    return f;
}

} // namespace

const CpuidFeatures &engine_cpuid() {
    // If measure throws, the static stays uninitialised and the next call measures again.
    static const CpuidFeatures features = measure();
    return features;
}

std::optional<CpuidLeaf> cpuid_naming_processor(uint32_t leaf, uint32_t subleaf, uint8_t apic_id,
                                                uint32_t cr4) {
    constexpr uint32_t cr4_osxsave = 1u << 18, ecx_osxsave = 1u << 27;
    const CpuidFeatures &f = engine_cpuid();
    if (leaf == 1) {
        CpuidLeaf l = f.leaf1;
        // The measured ID in the top byte is replaced: APIC ID 2 makes EBX 0x02 followed by the
        // measured low 24 bits.
        l.ebx = (l.ebx & 0x00FFFFFF) | uint32_t(apic_id) << 24;
        l.ecx = (l.ecx & ~ecx_osxsave) | ((cr4 & cr4_osxsave) ? ecx_osxsave : 0);
        return l;
    }
    if (leaf == 0xB && f.max_leaf >= 0xB) {
        // Subleaves from 2 up are not measured and come back empty but for their number in ECX:
        // subleaf 5 gives ECX 5, and EDX still names the processor.
        CpuidLeaf l = subleaf < 2 ? f.leafb[subleaf] : CpuidLeaf{0, 0, subleaf & 0xFF, 0};
        l.edx = apic_id;
        return l;
    }
    return std::nullopt;
}

} // namespace hvsim
