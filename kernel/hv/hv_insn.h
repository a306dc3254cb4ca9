// Naming the instruction a diagnostic blames, from its bytes, the same way in both reference
// hypervisors: the reference machine could disassemble anything, hvkernel cannot, so the
// rule book names exactly the instructions its rules are about and no others.
//   privileged          what a guest context may not execute: at CPL 3 each raises #GP(0)
//                       (CLI, STI and the port instructions only where IOPL forbids them)
//   software interrupt  INT3, INTO, INT n: the diagnostic names the trapping instruction
//   named               SYSENTER, SYSCALL, RDPMC, UD2: what a 32-bit processor faults on
// Names are lower case, operands only where they tell the instructions apart ("mov cr3,
// eax", "int 0x40").
#pragma once

#include "hv_text.h" // beside it, for the host programs that include it by its path

enum class hv_insn_kind : uint8_t { unnamed, privileged, software_interrupt, named };

struct hv_insn {
    hv_insn_kind kind = hv_insn_kind::unnamed;
    uint8_t length = 0; // software interrupts: the instruction's bytes, prefixes included
    uint8_t vector = 0; // software interrupts: the vector it raises
};

namespace hv_insn_detail {

constexpr bool is_prefix(uint8_t b) {
    return b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E ||
           b == 0x36 || b == 0x3E || b == 0x26 || b == 0x64 || b == 0x65;
}

inline const char *const reg32[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};

inline hv_insn named(hv_insn_kind kind, const char *name, hv_text *out) {
    if (out != nullptr)
        out->s(name);
    return {kind, 0, 0};
}

} // namespace hv_insn_detail

// Decodes the instruction at bytes[0, n) (n up to 15) and, when it is one the rule book
// names, writes its name to *name (if given).
inline hv_insn hv_insn_decode(const uint8_t *b, size_t n, hv_text *name) {
    using namespace hv_insn_detail;
    using k = hv_insn_kind;
    size_t i = 0;
    while (i < n && is_prefix(b[i]))
        ++i;
    if (i >= n)
        return {};
    switch (b[i]) {
    case 0xCC:
    case 0xCE: {
        if (name != nullptr)
            name->s(b[i] == 0xCC ? "int3" : "into");
        return {k::software_interrupt, uint8_t(i + 1), uint8_t(b[i] == 0xCC ? 3 : 4)};
    }
    case 0xCD:
        if (i + 1 >= n)
            return {};
        if (name != nullptr)
            name->s("int ").hex(b[i + 1]);
        return {k::software_interrupt, uint8_t(i + 2), b[i + 1]};
    case 0xF4:
        return named(k::privileged, "hlt", name);
    case 0xFA:
        return named(k::privileged, "cli", name);
    case 0xFB:
        return named(k::privileged, "sti", name);
    case 0xE4:
    case 0xE5:
    case 0xEC:
    case 0xED:
        return named(k::privileged, "in", name);
    case 0xE6:
    case 0xE7:
    case 0xEE:
    case 0xEF:
        return named(k::privileged, "out", name);
    case 0x6C:
    case 0x6D:
        return named(k::privileged, "ins", name);
    case 0x6E:
    case 0x6F:
        return named(k::privileged, "outs", name);
    default:
        break;
    }
    if (b[i] != 0x0F || i + 1 >= n)
        return {};
    const uint8_t op = b[i + 1];
    const uint8_t modrm = i + 2 < n ? b[i + 2] : 0;
    const uint32_t reg = (modrm >> 3) & 7, rm = modrm & 7;
    switch (op) {
    case 0x00:
        if (reg == 2)
            return named(k::privileged, "lldt", name);
        if (reg == 3)
            return named(k::privileged, "ltr", name);
        return {};
    case 0x01:
        if (reg == 2)
            return named(k::privileged, "lgdt", name);
        if (reg == 3)
            return named(k::privileged, "lidt", name);
        if (reg == 6)
            return named(k::privileged, "lmsw", name);
        if (reg == 7 && (modrm >> 6) != 3)
            return named(k::privileged, "invlpg", name);
        return {};
    case 0x06:
        return named(k::privileged, "clts", name);
    case 0x08:
        return named(k::privileged, "invd", name);
    case 0x09:
        return named(k::privileged, "wbinvd", name);
    case 0x30:
        return named(k::privileged, "wrmsr", name);
    case 0x32:
        return named(k::privileged, "rdmsr", name);
    case 0x05:
        return named(k::named, "syscall", name);
    case 0x0B:
        return named(k::named, "ud2", name);
    case 0x33:
        return named(k::named, "rdpmc", name);
    case 0x34:
        return named(k::named, "sysenter", name);
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23: {
        if (i + 2 >= n)
            return {};
        if (name != nullptr) {
            const char *kind = (op & 1) ? "dr" : "cr";
            if (op & 2)
                name->s("mov ").s(kind).dec(reg).s(", ").s(reg32[rm]);
            else
                name->s("mov ").s(reg32[rm]).s(", ").s(kind).dec(reg);
        }
        return {k::privileged, 0, 0};
    }
    default:
        return {};
    }
}
