/*
 * Measures one instruction by walking its bytes in encoding order: prefixes, opcode, ModRM, SIB
 * and displacement, immediate. Constant bit sets answer, per opcode, whether a ModRM byte follows
 * and how large the immediate is; decode_length combines them with the prefixes it has seen. A
 * single index moves past each part and ends up as the length. Displacements and immediates are
 * counted but not read, so one bounds check at the end covers them.
 */
#include "hvsim/engine/instruction_length.h"

#include <array>
#include <initializer_list>

namespace hvsim {

namespace {

// A set of opcode bytes, written as ranges [first, last].
struct OpcodeSet {
    // One bit per byte value: the top two bits pick the word, the low six the bit, so 0x8F is bit
    // 15 of word 2.
    std::array<uint64_t, 4> bits{};
    constexpr OpcodeSet(std::initializer_list<std::pair<int, int>> ranges) {
        for (auto [first, last] : ranges)
            for (int b = first; b <= last; ++b)
                bits[b >> 6] |= 1ull << (b & 63);
    }
    constexpr bool has(uint8_t b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
};

constexpr OpcodeSet one_byte_modrm = {
    {0x00, 0x03}, {0x08, 0x0B}, {0x10, 0x13}, {0x18, 0x1B}, {0x20, 0x23}, {0x28, 0x2B},
    {0x30, 0x33}, {0x38, 0x3B}, {0x62, 0x63}, {0x69, 0x69}, {0x6B, 0x6B}, {0x80, 0x8F},
    {0xC0, 0xC1}, {0xC4, 0xC7}, {0xD0, 0xD3}, {0xD8, 0xDF}, {0xF6, 0xF7}, {0xFE, 0xFF}};
// F6 and F7 are missing from both immediate sets because only some of their ModRM reg values take
// one; decode_length adds it once ModRM is read.
constexpr OpcodeSet one_byte_imm8 = {
    {0x04, 0x04}, {0x0C, 0x0C}, {0x14, 0x14}, {0x1C, 0x1C}, {0x24, 0x24}, {0x2C, 0x2C},
    {0x34, 0x34}, {0x3C, 0x3C}, {0x6A, 0x6A}, {0x6B, 0x6B}, {0x70, 0x7F}, {0x80, 0x80},
    {0x82, 0x83}, {0xA8, 0xA8}, {0xB0, 0xB7}, {0xC0, 0xC1}, {0xC6, 0xC6}, {0xCD, 0xCD},
    {0xD4, 0xD5}, {0xE0, 0xE7}, {0xEB, 0xEB}};
// An immediate (or relative offset) of the operand size: 4 bytes, 2 with a 66 prefix.
constexpr OpcodeSet one_byte_immz = {{0x05, 0x05}, {0x0D, 0x0D}, {0x15, 0x15}, {0x1D, 0x1D},
                                     {0x25, 0x25}, {0x2D, 0x2D}, {0x35, 0x35}, {0x3D, 0x3D},
                                     {0x68, 0x69}, {0x81, 0x81}, {0xA9, 0xA9}, {0xB8, 0xBF},
                                     {0xC7, 0xC7}, {0xE8, 0xE9}};

// Lists the exceptions: a 0F opcode found neither here nor in two_byte_unknown is taken to have a
// ModRM byte.
constexpr OpcodeSet two_byte_no_modrm = {{0x05, 0x09}, {0x0B, 0x0B}, {0x0E, 0x0E}, {0x30, 0x35},
                                         {0x37, 0x37}, {0x77, 0x77}, {0x80, 0x8F}, {0xA0, 0xA2},
                                         {0xA8, 0xAA}, {0xC8, 0xCF}};
constexpr OpcodeSet two_byte_imm8 = {{0x0F, 0x0F}, {0x70, 0x73}, {0xA4, 0xA4}, {0xAC, 0xAC},
                                     {0xBA, 0xBA}, {0xC2, 0xC2}, {0xC4, 0xC6}};
// Opcodes this decoder does not take a length for (undefined, or of another vendor's
// encoding): the disassembler decides.
constexpr OpcodeSet two_byte_unknown = {{0x04, 0x04}, {0x0A, 0x0A}, {0x0C, 0x0C}, {0x25, 0x25},
                                        {0x27, 0x27}, {0x36, 0x36}, {0x39, 0x39}, {0x3B, 0x3F},
                                        {0x7A, 0x7B}, {0xA6, 0xA7}, {0xFF, 0xFF}};
// MOV to and from control, debug and test registers: always the register form, whatever
// the mod field says.
constexpr OpcodeSet two_byte_register_form = {{0x20, 0x24}, {0x26, 0x26}};

bool is_prefix(uint8_t b) {
    switch (b) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0xF0:
    case 0xF2:
    case 0xF3:
        return true;
    default:
        return false;
    }
}

// Bytes after the ModRM byte: SIB and displacement.
unsigned addressing_bytes(uint8_t modrm, const uint8_t *after, size_t available, bool address16,
                          bool &ok) {
    const unsigned mod = modrm >> 6, rm = modrm & 7;
    ok = true;
    if (mod == 3)
        return 0;
    // 16-bit addressing has no SIB byte, and its bare displacement is rm 6 rather than rm 5.
    if (address16) {
        if (mod == 0)
            return rm == 6 ? 2 : 0;
        return mod == 1 ? 1 : 2;
    }
    unsigned extra = 0;
    if (rm == 4) {
        // The SIB byte must be read to size the displacement, so its absence is the one failure
        // reported through ok.
        if (available < 1) {
            ok = false;
            return 0;
        }
        extra = 1;
        // Base 5 with mod 0 means a 32-bit displacement and no base register: 8B 04 25 is followed
        // by 4 more bytes, 7 in all.
        if (mod == 0 && (after[0] & 7) == 5)
            return extra + 4;
    } else if (mod == 0 && rm == 5) {
        return 4;
    }
    return extra + (mod == 1 ? 1 : mod == 2 ? 4 : 0);
}

} // namespace

std::optional<DecodedLength> decode_length(const uint8_t *bytes, size_t n) {
    constexpr size_t longest = 15;
    // The processor refuses longer instructions, so an encoding that needs a 16th byte ends in
    // nullopt even when more bytes are readable.
    if (n > longest)
        n = longest;
    DecodedLength d;
    bool address16 = false;
    size_t i = 0;
    while (i < n && is_prefix(bytes[i])) {
        d.operand16 |= bytes[i] == 0x66;
        address16 |= bytes[i] == 0x67;
        ++i;
    }
    if (i >= n)
        return std::nullopt;
    d.prefixes = static_cast<uint8_t>(i);
    const unsigned immz = d.operand16 ? 2 : 4;
    unsigned imm = 0;
    bool register_form = false;
    uint8_t op = bytes[i++];
    if (op != 0x0F) {
        d.map = 0;
        d.has_modrm = one_byte_modrm.has(op);
        // The last branches cover sizes the sets cannot express: ENTER (C8) takes a word and a
        // byte, a far pointer adds a 2-byte selector to its offset, and the offset of A0 to A3
        // follows the 67 prefix, not 66.
        if (one_byte_imm8.has(op))
            imm = 1;
        else if (one_byte_immz.has(op))
            imm = immz;
        else if (op == 0xC2 || op == 0xCA)
            imm = 2;
        else if (op == 0xC8)
            imm = 3;
        else if (op == 0x9A || op == 0xEA)
            imm = immz + 2;
        else if (op >= 0xA0 && op <= 0xA3)
            imm = address16 ? 2 : 4;
    } else {
        if (i >= n)
            return std::nullopt;
        op = bytes[i++];
        if (op == 0x38 || op == 0x3A) {
            d.map = op == 0x38 ? 2 : 3;
            if (i >= n)
                return std::nullopt;
            op = bytes[i++];
            d.has_modrm = true;
            imm = d.map == 3 ? 1 : 0;
        } else {
            d.map = 1;
            if (two_byte_unknown.has(op))
                return std::nullopt;
            d.has_modrm = !two_byte_no_modrm.has(op);
            register_form = two_byte_register_form.has(op);
            if (two_byte_imm8.has(op))
                imm = 1;
            else if (op >= 0x80 && op <= 0x8F)
                imm = immz;
        }
    }
    d.opcode = op;
    if (d.has_modrm) {
        if (i >= n)
            return std::nullopt;
        d.modrm = bytes[i++];
        const unsigned mod = d.modrm >> 6, reg = (d.modrm >> 3) & 7;
        if (d.map == 0) {
            // VEX (C4, C5), EVEX (62) and XOP (8F) take these bytes in a register form.
            if ((op == 0xC4 || op == 0xC5 || op == 0x62) && mod == 3)
                return std::nullopt;
            if (op == 0x8F && reg != 0)
                return std::nullopt;
            // Only reg 0 and 1 are TEST, which has an immediate. F7 05 thus takes 2 + 4 + 4 = 10
            // bytes, or 9 with a 66 prefix, which adds one byte and halves the immediate.
            if (op == 0xF6 && reg <= 1)
                imm = 1;
            if (op == 0xF7 && reg <= 1)
                imm = immz;
        }
        // For these moves a mod other than 3 must not add SIB or displacement bytes.
        if (!register_form) {
            bool ok = false;
            i += addressing_bytes(d.modrm, bytes + i, i < n ? n - i : 0, address16, ok);
            if (!ok)
                return std::nullopt;
        }
    }
    i += imm;
    // Catches a displacement or immediate that runs past the readable bytes; ending exactly at n
    // is fine.
    if (i > n)
        return std::nullopt;
    d.length = static_cast<uint8_t>(i);
    return d;
}

} // namespace hvsim
