// Naming the privileged instruction a guest context was stopped at (insn.h).
#include "insn.h"

#include "console/console.h"

namespace {

const char *const reg32[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};

// The legacy prefixes: operand and address size, LOCK, REPNE and REP, and the six segment
// overrides.
bool is_prefix(uint8_t b) {
    return b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E ||
           b == 0x36 || b == 0x3E || b == 0x26 || b == 0x64 || b == 0x65;
}

} // namespace

// Skips the prefixes, then matches a one-byte opcode or the 0F two-byte group. Empty input, or
// prefixes alone, give false, and out is written only when the result is true.
bool hvk_privileged_name(const uint8_t *b, size_t n, char *out, size_t size) {
    size_t i = 0;
    while (i < n && is_prefix(b[i]))
        ++i;
    if (i >= n)
        return false;
    const char *name = nullptr;
    switch (b[i]) {
    case 0xF4:
        name = "hlt";
        break;
    case 0xFA:
        name = "cli";
        break;
    case 0xFB:
        name = "sti";
        break;
    case 0xE4:
    case 0xE5:
    case 0xEC:
    case 0xED:
        name = "in";
        break;
    case 0xE6:
    case 0xE7:
    case 0xEE:
    case 0xEF:
        name = "out";
        break;
    case 0x6C:
    case 0x6D:
        name = "ins";
        break;
    case 0x6E:
    case 0x6F:
        name = "outs";
        break;
    default:
        break;
    }
    if (name == nullptr && b[i] == 0x0F && i + 1 < n) {
        const uint8_t op = b[i + 1];
        // A ModRM byte beyond the bytes given counts as 0, which names nothing for opcodes 0F 00
        // and 0F 01.
        const uint8_t modrm = i + 2 < n ? b[i + 2] : 0;
        // For 0F 22 D8, ModRM D8 is 11 011 000 in binary: reg 3 and rm 0, hence "mov cr3, eax".
        const uint32_t reg = (modrm >> 3) & 7, rm = modrm & 7;
        switch (op) {
        case 0x00:
            name = reg == 2 ? "lldt" : reg == 3 ? "ltr" : nullptr;
            break;
        case 0x01:
            // Here reg extends the opcode. INVLPG takes a memory operand, so with reg 7 the
            // register form (mod 3) encodes other instructions and stays unnamed.
            name = reg == 2                        ? "lgdt"
                   : reg == 3                      ? "lidt"
                   : reg == 6                      ? "lmsw"
                   : reg == 7 && (modrm >> 6) != 3 ? "invlpg"
                                                   : nullptr;
            break;
        case 0x06:
            name = "clts";
            break;
        case 0x08:
            name = "invd";
            break;
        case 0x09:
            name = "wbinvd";
            break;
        case 0x30:
            name = "wrmsr";
            break;
        case 0x32:
            name = "rdmsr";
            break;
        case 0x20:
        case 0x21:
        case 0x22:
        case 0x23: {
            // Bit 0 of the opcode chooses debug over control registers; bit 1 makes the special
            // register the destination.
            const char *kind = (op & 1) ? "dr" : "cr";
            if (op & 2)
                snprintf(out, size, "mov %s%u, %s", kind, reg, reg32[rm]);
            else
                snprintf(out, size, "mov %s, %s%u", reg32[rm], kind, reg);
            return true;
        }
        default:
            break;
        }
    }
    if (name == nullptr)
        return false;
    snprintf(out, size, "%s", name);
    return true;
}
