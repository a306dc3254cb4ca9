// The image file as a Multiboot loader and the hypervisor see it: the header, the two
// loadable segments, the processor tables of a loader boot byte for byte, the order of the
// head's pieces, the 16 MiB bound, and the absence of floating-point and vector code (a
// loader boot sets CR0.EM, so any x87 instruction would end in the double fault).
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "kernel/x86/descriptor.h"
#include "support_image.h"

namespace {

using pagepoke_test::image;
using pagepoke_test::image_bytes;
using pagepoke_test::image_value;
using pagepoke_test::symbol;

constexpr uint32_t image_base = 0x100000;
constexpr uint32_t multiboot_magic = 0x1BADB002;

uint32_t le32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

TEST(ElfLayout, MultibootHeaderOpensTheFirstSegmentWithinTheFirst8KiB) {
    // A loader takes the first 4-byte aligned magic with a valid checksum in the first
    // 8 KiB of the file.
    const std::vector<uint8_t> &file = pagepoke_test::image_file();
    ASSERT_GE(file.size(), 12u);
    size_t found = file.size();
    for (size_t off = 0; off + 12 <= std::min<size_t>(file.size(), 8192); off += 4) {
        const uint32_t magic = le32(&file[off]);
        if (magic == multiboot_magic && magic + le32(&file[off + 4]) + le32(&file[off + 8]) == 0) {
            found = off;
            break;
        }
    }
    ASSERT_LT(found, file.size()) << "no Multiboot header in the first 8 KiB";
    EXPECT_EQ(le32(&file[found + 4]), 0u) << "flags";
    EXPECT_EQ(le32(&file[found + 8]), 0xE4524FFEu) << "checksum";

    ASSERT_FALSE(image().segments().empty());
    const hvsim::ElfSegment &first = image().segments().front();
    ASSERT_GE(first.bytes.size(), 12u);
    EXPECT_TRUE(std::equal(first.bytes.begin(), first.bytes.begin() + 12, file.begin() + found))
        << "the header the loader finds must be the first 12 bytes of the first segment";
    EXPECT_EQ(symbol("boot_multiboot_header"), image_base);
}

TEST(ElfLayout, TwoLoadableSegmentsBelow16MiB) {
    const auto &segs = image().segments();
    ASSERT_EQ(segs.size(), 2u);
    const hvsim::ElfSegment &text = segs[0], &data = segs[1];

    EXPECT_EQ(text.paddr, image_base);
    EXPECT_EQ(text.vaddr, text.paddr) << "addresses are physical load addresses";
    EXPECT_EQ(text.flags, 5u) << "code and read-only data: read, execute";
    EXPECT_EQ(text.filesz, text.memsz);

    EXPECT_EQ(data.vaddr, data.paddr);
    EXPECT_EQ(data.flags, 6u) << "data: read, write";
    EXPECT_GE(data.paddr, text.paddr + text.memsz);
    EXPECT_GT(data.memsz, data.filesz) << "zero-initialised data follows the initialised data";

    EXPECT_EQ(image().entry(), symbol("boot_entry"));
    EXPECT_EQ(symbol("boot_image_end"), data.paddr + data.memsz)
        << "the end of the image is the first byte after the zero-initialised data";
    EXPECT_LE(image().end_address(), 0x1000000u);
    EXPECT_GE(image().lowest_address(), image_base);
}

TEST(ElfLayout, HeadPiecesInOrder) {
    // Header, zeros, IDT, GDT, TSS (adjacent, 8-byte aligned), then the three routines,
    // then every other routine.
    const uint32_t idt = symbol("boot_idt"), gdt = symbol("boot_gdt"), tss = symbol("boot_tss");
    EXPECT_EQ(idt, image_base + 16);
    EXPECT_EQ(idt % 8, 0u);
    EXPECT_EQ(gdt % 8, 0u);
    EXPECT_EQ(tss % 8, 0u);
    EXPECT_EQ(gdt - idt - 1, 0x7FFu) << "IDT limit";
    EXPECT_EQ(tss - gdt - 1, 0x4Fu) << "GDT limit";
    EXPECT_EQ(symbol("boot_tss_end") - tss, 0x68u);
    for (uint8_t b : image_bytes(image_base + 12, 4))
        EXPECT_EQ(b, 0) << "zero bytes between the header and the IDT";

    const uint32_t df = symbol("double_fault_entry"), entry = symbol("boot_entry"),
                   vga = symbol("vga_fill_message");
    EXPECT_GE(df, tss + 0x68);
    EXPECT_LT(df, entry);
    EXPECT_LT(entry, vga);
    for (const hvsim::ElfSymbol &s : image().symbols()) {
        if (!s.function || s.name == "double_fault_entry" || s.name == "boot_entry" ||
            s.name == "vga_fill_message")
            continue;
        EXPECT_GT(s.address, vga) << s.name << " lies before vga_fill_message";
    }
}

// The only link-time constants in the symbol table are the address fields that the linker
// script splits for the tables; an assembler's scratch symbol (a counter in a macro, say)
// would show up here as a local absolute and confuse whoever reads the table.
TEST(ElfLayout, TheOnlyAbsoluteSymbolsAreTheTablesSplitAddressFields) {
    std::vector<std::string> absolutes;
    for (const hvsim::ElfSymbol &s : image().symbols())
        if (s.absolute)
            absolutes.push_back(s.name + (s.global ? "" : " (local)"));
    std::sort(absolutes.begin(), absolutes.end());
    EXPECT_EQ(absolutes, (std::vector<std::string>{"boot_df_offset_hi", "boot_df_offset_lo",
                                                   "boot_tss_base_hi", "boot_tss_base_lo",
                                                   "boot_tss_base_mid"}));
}

TEST(ElfLayout, IdtHoldsOnlyTheDoubleFaultGate) {
    const uint32_t idt = symbol("boot_idt");
    for (uint32_t vector = 0; vector < 256; ++vector) {
        const auto gate = image_value<x86_gate>(idt + vector * 8);
        if (vector != 8) {
            EXPECT_EQ(image_value<uint64_t>(idt + vector * 8), 0u) << "gate " << vector;
            continue;
        }
        EXPECT_EQ(x86_gate_offset(gate), symbol("double_fault_entry"));
        EXPECT_EQ(gate.selector, 0x10);
        EXPECT_EQ(gate.zero, 0);
        EXPECT_EQ(gate.type_attr, 0x8E);
    }
}

TEST(ElfLayout, GdtDescriptorsAsStored) {
    const uint32_t gdt = symbol("boot_gdt"), tss = symbol("boot_tss");
    struct Row {
        unsigned index;
        std::array<uint8_t, 8> bytes;
    };
    const std::array<Row, 4> flat = {{
        {2, {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9B, 0xCF, 0x00}}, // kernel code
        {3, {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x93, 0xCF, 0x00}}, // kernel data
        {4, {0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFB, 0xCF, 0x00}}, // user code
        {5, {0xFF, 0xFF, 0x00, 0x00, 0x00, 0xF2, 0xCF, 0x00}}, // user data
    }};
    for (const Row &row : flat) {
        const std::vector<uint8_t> got = image_bytes(gdt + row.index * 8, 8);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), row.bytes.begin()))
            << "descriptor " << row.index;
    }
    for (unsigned index : {0u, 6u, 7u, 8u, 9u})
        EXPECT_EQ(image_value<uint64_t>(gdt + index * 8), 0u) << "descriptor " << index;

    // The TSS descriptor is the only one whose bytes depend on the layout.
    const auto tss_desc = image_value<x86_segment_descriptor>(gdt + 8);
    EXPECT_EQ(x86_segment_base(tss_desc), tss);
    EXPECT_EQ(x86_segment_limit(tss_desc), 0x67u);
    EXPECT_EQ(tss_desc.access, 0x89);
    EXPECT_EQ(tss_desc.flags_limit_hi >> 4, 0) << "byte granularity";
    EXPECT_EQ(image_value<uint64_t>(gdt + 8),
              x86_segment_quad(x86_segment_encode(tss, 0x67, 0x89, 0)));
}

TEST(ElfLayout, TssIsZeroButSs0AndIoMapBase) {
    const uint32_t tss = symbol("boot_tss");
    const auto record = image_value<x86_tss>(tss);
    EXPECT_EQ(record.esp0, 0u);
    EXPECT_EQ(record.ss0, 0x18);
    EXPECT_EQ(record.iomap_base, 0x68);
    const std::vector<uint8_t> bytes = image_bytes(tss, 104);
    for (size_t off = 0; off < bytes.size(); ++off) {
        if (off == 8 || off == 102)
            continue;
        EXPECT_EQ(bytes[off], 0) << "TSS byte " << off;
    }
}

TEST(ElfLayout, FatalTexts) {
    auto text_at = [](uint32_t addr, size_t len) {
        const std::vector<uint8_t> b = image_bytes(addr, len);
        return std::string(b.begin(), b.end());
    };
    EXPECT_EQ(text_at(symbol("boot_double_fault_text"), 22),
              std::string("\n***** Double fault!\n", 22));
    struct Cells {
        const char *symbol;
        std::string text;
    };
    for (const Cells &c : {Cells{"boot_double_fault_cells", "Double fault! "},
                           Cells{"boot_return_cells", "Kernel cannot return()! "}}) {
        std::string expected;
        for (char ch : c.text)
            expected += {ch, '\x0D'};
        expected += '\0';
        EXPECT_EQ(text_at(symbol(c.symbol), expected.size()), expected) << c.symbol;
    }
}

// --- no floating-point or vector instruction in the code

// Why an instruction is not integer code, or "" when it is.
std::string float_or_vector(csh cs, const cs_insn &insn) {
    const cs_detail *d = insn.detail;
    for (uint8_t i = 0; i < d->groups_count; ++i) {
        switch (d->groups[i]) {
        case X86_GRP_FPU:
            return "x87";
        case X86_GRP_MMX:
        case X86_GRP_3DNOW:
            return "MMX";
        case X86_GRP_SSE1:
        case X86_GRP_SSE2:
        case X86_GRP_SSE3:
        case X86_GRP_SSSE3:
        case X86_GRP_SSE41:
        case X86_GRP_SSE42:
        case X86_GRP_SSE4A:
            return "SSE";
        case X86_GRP_AVX:
        case X86_GRP_AVX2:
        case X86_GRP_AVX512:
        case X86_GRP_FMA:
        case X86_GRP_F16C:
            return "AVX";
        default:
            break;
        }
    }
    if (insn.mnemonic[0] == 'f')
        return "x87";
    for (uint8_t i = 0; i < d->x86.op_count; ++i) {
        if (d->x86.operands[i].type != X86_OP_REG)
            continue;
        const std::string reg = cs_reg_name(cs, d->x86.operands[i].reg);
        if (reg.starts_with("st") || reg.starts_with("mm") || reg.starts_with("xmm") ||
            reg.starts_with("ymm") || reg.starts_with("zmm"))
            return "register " + reg;
    }
    return "";
}

// Every instruction of `code` that is not integer code, as "address: mnemonic operands".
std::vector<std::string> non_integer_instructions(const std::vector<uint8_t> &code, uint32_t base) {
    csh cs;
    EXPECT_EQ(cs_open(CS_ARCH_X86, CS_MODE_32, &cs), CS_ERR_OK);
    cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);
    cs_option(cs, CS_OPT_SKIPDATA, CS_OPT_ON);
    cs_insn *insns = nullptr;
    const size_t n = cs_disasm(cs, code.data(), code.size(), base, 0, &insns);
    std::vector<std::string> found;
    for (size_t i = 0; i < n; ++i) {
        if (insns[i].id == 0)
            continue; // skipped data
        const std::string why = float_or_vector(cs, insns[i]);
        if (!why.empty())
            found.push_back(std::to_string(insns[i].address) + ": " + insns[i].mnemonic + " " +
                            insns[i].op_str + " (" + why + ")");
    }
    cs_free(insns, n);
    cs_close(&cs);
    return found;
}

TEST(ElfLayout, TheClassifierFindsFloatingPointAndVectorCode) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        bool flagged;
    };
    const std::vector<Case> cases = {
        {"fld1", {0xD9, 0xE8}, true},
        {"fninit", {0xDB, 0xE3}, true},
        {"fistp dword [eax]", {0xDB, 0x18}, true},
        {"emms", {0x0F, 0x77}, true},
        {"pxor mm0, mm1", {0x0F, 0xEF, 0xC1}, true},
        {"movaps xmm0, xmm1", {0x0F, 0x28, 0xC1}, true},
        {"movd xmm0, eax", {0x66, 0x0F, 0x6E, 0xC0}, true},
        {"vmovdqa ymm0, ymm1", {0xC5, 0xFD, 0x6F, 0xC1}, true},
        {"mov eax, [ebx+4]", {0x8B, 0x43, 0x04}, false},
        {"rep movsb", {0xF3, 0xA4}, false},
        {"xchg ebx, ebx", {0x87, 0xDB}, false},
        {"int 0xde", {0xCD, 0xDE}, false},
        {"pushfd", {0x9C}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(non_integer_instructions(c.bytes, 0).size(), c.flagged ? 1u : 0u) << c.what;
}

TEST(ElfLayout, CodeHoldsNoFloatingPointOrVectorInstruction) {
    // The code runs from double_fault_entry, right after the tables, to boot_code_end; the
    // tables themselves are never read as code.
    const uint32_t begin = symbol("double_fault_entry"), end = symbol("boot_code_end");
    ASSERT_GT(end, begin + 0x1000) << "the code is implausibly short";
    for (const std::string &bad : non_integer_instructions(image_bytes(begin, end - begin), begin))
        ADD_FAILURE() << image().describe(uint32_t(std::stoul(bad))) << ": " << bad;
}

} // namespace
