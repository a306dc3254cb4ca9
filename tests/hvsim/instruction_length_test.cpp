// The block scan's length decoder: a table of encodings whose lengths are easy to get wrong
// (prefixes, SIB and displacement forms, 16-bit addressing, immediates that depend on the
// operand size or on the ModRM reg field), the encodings it leaves to the disassembler, and
// every instruction of the real images and the test guests against the disassembler.
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hvsim/engine/elf_image.h"
#include "hvsim/engine/instruction_length.h"

namespace {

using hvsim::decode_length;

struct LengthCase {
    const char *what;
    std::vector<uint8_t> bytes;
    unsigned length; // 0: left to the disassembler
};

class InstructionLength : public testing::TestWithParam<LengthCase> {};

TEST_P(InstructionLength, OfTheEncoding) {
    const LengthCase &c = GetParam();
    // Trailing bytes after the instruction must not change its length.
    std::vector<uint8_t> bytes = c.bytes;
    bytes.insert(bytes.end(), 16, 0x90);
    const auto d = decode_length(bytes.data(), bytes.size());
    if (c.length == 0) {
        EXPECT_FALSE(d.has_value()) << c.what;
        return;
    }
    ASSERT_TRUE(d.has_value()) << c.what;
    EXPECT_EQ(d->length, c.length) << c.what;
    // Cut one byte short, the instruction is incomplete.
    EXPECT_FALSE(decode_length(c.bytes.data(), c.length - 1).has_value()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstructionLength,
    testing::Values(
        LengthCase{"nop", {0x90}, 1}, LengthCase{"marker xchg ebx, ebx", {0x87, 0xDB}, 2},
        LengthCase{"mov eax, [ebx]", {0x8B, 0x03}, 2},
        LengthCase{"mov eax, [ebx+8]", {0x8B, 0x43, 0x08}, 3},
        LengthCase{"mov eax, [ebx+0x1000]", {0x8B, 0x83, 0x00, 0x10, 0, 0}, 6},
        LengthCase{"mov eax, [0x1000]", {0x8B, 0x05, 0x00, 0x10, 0, 0}, 6},
        LengthCase{"mov eax, [esp] (SIB)", {0x8B, 0x04, 0x24}, 3},
        LengthCase{"mov eax, [esp+4] (SIB, disp8)", {0x8B, 0x44, 0x24, 0x04}, 4},
        LengthCase{"mov eax, [ecx*4+0x1000] (SIB, no base)", {0x8B, 0x04, 0x8D, 0, 0x10, 0, 0}, 7},
        LengthCase{"mov eax, [bx+si] (16-bit addressing)", {0x67, 0x8B, 0x00}, 3},
        LengthCase{"mov eax, [0x1234] (16-bit addressing)", {0x67, 0x8B, 0x06, 0x34, 0x12}, 5},
        LengthCase{"mov eax, [bp+di+0x1234]", {0x67, 0x8B, 0x83, 0x34, 0x12}, 5},
        LengthCase{"mov eax, imm32", {0xB8, 1, 2, 3, 4}, 5},
        LengthCase{"mov ax, imm16", {0x66, 0xB8, 1, 2}, 4},
        LengthCase{"mov al, [moffs32]", {0xA0, 0, 0x10, 0, 0}, 5},
        LengthCase{"mov al, [moffs16]", {0x67, 0xA0, 0, 0x10}, 4},
        LengthCase{"add dword [ebx], imm8", {0x83, 0x03, 0x7F}, 3},
        LengthCase{"add dword [ebx+4], imm32", {0x81, 0x43, 0x04, 1, 2, 3, 4}, 7},
        LengthCase{"test byte [eax], imm8 (F6 /0)", {0xF6, 0x00, 0x01}, 3},
        LengthCase{"not byte [eax] (F6 /2)", {0xF6, 0x10}, 2},
        LengthCase{"test eax, imm32 (F7 /0)", {0xF7, 0xC0, 1, 2, 3, 4}, 6},
        LengthCase{"test ax, imm16 (66 F7 /0)", {0x66, 0xF7, 0xC0, 1, 2}, 5},
        LengthCase{"neg eax (F7 /3)", {0xF7, 0xD8}, 2},
        LengthCase{"imul eax, ebx, imm8", {0x6B, 0xC3, 0x05}, 3},
        LengthCase{"imul eax, ebx, imm32", {0x69, 0xC3, 1, 2, 3, 4}, 6},
        LengthCase{"call rel32", {0xE8, 0, 0, 0, 0}, 5},
        LengthCase{"call rel16", {0x66, 0xE8, 0, 0}, 4},
        LengthCase{"jmp far ptr16:32", {0xEA, 0, 0, 0x10, 0, 0x08, 0}, 7},
        LengthCase{"jmp far ptr16:16", {0x66, 0xEA, 0, 0x10, 0x08, 0}, 6},
        LengthCase{"ret imm16", {0xC2, 0x08, 0}, 3},
        LengthCase{"enter imm16, imm8", {0xC8, 0x10, 0, 0}, 4},
        LengthCase{"int 0xDE", {0xCD, 0xDE}, 2}, LengthCase{"in al, 0x60", {0xE4, 0x60}, 2},
        LengthCase{"rep movsd", {0xF3, 0xA5}, 2},
        LengthCase{"lock cmpxchg [ecx], edx", {0xF0, 0x0F, 0xB1, 0x11}, 4},
        LengthCase{"jz rel32", {0x0F, 0x84, 0, 0, 0, 0}, 6},
        LengthCase{"jz rel16", {0x66, 0x0F, 0x84, 0, 0}, 5}, LengthCase{"rdtsc", {0x0F, 0x31}, 2},
        LengthCase{"rdtscp", {0x0F, 0x01, 0xF9}, 3},
        LengthCase{"invlpg [eax]", {0x0F, 0x01, 0x38}, 3},
        LengthCase{"lgdt [0x1000]", {0x0F, 0x01, 0x15, 0, 0x10, 0, 0}, 7},
        LengthCase{"mov cr4, eax", {0x0F, 0x22, 0xE0}, 3},
        // The processor takes MOV to a control register in its register form whatever the
        // mod field says: no displacement follows.
        LengthCase{"mov cr3, eax with mod 0", {0x0F, 0x22, 0x18}, 3},
        LengthCase{"bt dword [eax], imm8", {0x0F, 0xBA, 0x20, 0x03}, 4},
        LengthCase{"shld eax, ebx, imm8", {0x0F, 0xA4, 0xD8, 0x04}, 4},
        LengthCase{"bswap eax", {0x0F, 0xC8}, 2},
        LengthCase{"pshufd xmm0, xmm1, imm8", {0x66, 0x0F, 0x70, 0xC1, 0x1B}, 5},
        LengthCase{"pshufb xmm0, [eax] (0F 38)", {0x66, 0x0F, 0x38, 0x00, 0x00}, 5},
        LengthCase{"palignr xmm0, xmm1, imm8 (0F 3A)", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x04}, 6},
        LengthCase{"lds eax, [ebx]", {0xC5, 0x03}, 2},
        LengthCase{"fld dword [eax+4]", {0xD9, 0x40, 0x04}, 3},
        // Left to the disassembler.
        LengthCase{"a VEX prefix (C5 with mod 3)", {0xC5, 0xF8, 0x77}, 0},
        LengthCase{"an EVEX prefix (62 with mod 3)", {0x62, 0xF1, 0x7C, 0x48, 0x10, 0xC1}, 0},
        LengthCase{"an undefined two-byte opcode", {0x0F, 0x04}, 0},
        LengthCase{"sixteen prefixes", std::vector<uint8_t>(16, 0x66), 0}));

// Every instruction start the disassembler finds in the executable segments of the images
// (walking from each segment's start by the disassembler's lengths) has the same length
// from the decoder, which leaves only a few rare encodings to the disassembler.
TEST(InstructionLengthAgainstTheDisassembler, EveryInstructionOfTheImages) {
    csh cs = 0;
    ASSERT_EQ(cs_open(CS_ARCH_X86, CS_MODE_32, &cs), CS_ERR_OK);
    size_t compared = 0, unknown = 0;
    for (const std::string &path :
         {std::string(HVKERNEL_IMAGE), std::string(PAGEPOKE_BUILD_DIR "/pagepoke"),
          std::string(PAGEPOKE_BUILD_DIR "/pagepoke-suite"),
          std::string(HVSIM_GUEST_DIR "/hostile_guest"), std::string(HVSIM_GUEST_DIR "/cpu_guest"),
          std::string(HVSIM_GUEST_DIR "/marker_sites_guest")}) {
        const hvsim::ElfImage image = hvsim::ElfImage::load_file(path);
        for (const hvsim::ElfSegment &s : image.segments()) {
            if (!s.executable())
                continue;
            size_t at = 0;
            while (at < s.bytes.size()) {
                const uint8_t *b = s.bytes.data() + at;
                const size_t left = s.bytes.size() - at;
                cs_insn *insn = nullptr;
                const size_t n = cs_disasm(cs, b, left, s.vaddr + at, 1, &insn);
                if (n == 0) {
                    ++at; // not an instruction: look at the next byte
                    continue;
                }
                const size_t length = insn[0].size;
                const std::string text = std::string(insn[0].mnemonic) + " " + insn[0].op_str;
                cs_free(insn, n);
                const auto d = decode_length(b, left);
                if (!d)
                    ++unknown;
                else
                    EXPECT_EQ(d->length, length)
                        << path << " at 0x" << std::hex << s.vaddr + at << ": " << text;
                ++compared;
                at += length;
            }
        }
    }
    cs_close(&cs);
    EXPECT_GT(compared, 10000u);
    EXPECT_LT(unknown * 100, compared) << unknown << " of " << compared << " left undecoded";
}

} // namespace
