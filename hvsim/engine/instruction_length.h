// The length of a 32-bit x86 instruction from its bytes, and the few facts about it the
// machine's block scan needs (where its opcode is, whether it has a ModRM byte), without a
// disassembler: the scan runs for every block the engine translates, and a disassembler
// that prints every instruction as text cost about 2 us a block there.
//
// Covers the one-byte map, the 0F map and the 0F 38 / 0F 3A maps in a code segment with
// 32-bit defaults (the 66 and 67 prefixes switch operand and address size). VEX and EVEX
// forms, and anything it does not know, give nullopt: the caller then asks the
// disassembler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace hvsim {

struct DecodedLength {
    uint8_t length = 0;   // the whole instruction, prefixes included
    uint8_t prefixes = 0; // legacy prefix bytes before the opcode
    uint8_t map = 0;      // 0: one-byte map, 1: 0F, 2: 0F 38, 3: 0F 3A
    uint8_t opcode = 0;   // the opcode byte within its map
    bool has_modrm = false;
    uint8_t modrm = 0;      // when has_modrm
    bool operand16 = false; // a 66 prefix
};

// At most 15 bytes are looked at; `n` is how many are readable.
std::optional<DecodedLength> decode_length(const uint8_t *bytes, size_t n);

} // namespace hvsim
