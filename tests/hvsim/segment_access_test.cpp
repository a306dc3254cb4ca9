// Which segment an instruction's memory operands go through, as the null-segment check
// reads it from the disassembly.
#include <gtest/gtest.h>

#include "hvsim/x86/segment_access.h"

namespace hvsim {
namespace {

// The answer depends on mnemonic and operand text together. An ebp or esp base defaults to SS, so
// neither flag is set unless a prefix says otherwise, as ds:[ebp] does. lea and nop carry brackets
// but access no memory, while xlatb reads through DS with no operand text at all.
TEST(SegmentAccess, MemoryOperandsNameTheirSegment) {
    struct Case {
        const char *mnemonic, *operands;
        // Independent flags: movsb reads through DS and writes through ES, so both are true; an
        // fs: operand sets neither.
        bool ds, es;
    } cases[] = {
        {"mov", "eax, dword ptr [0x10034c]", true, false},
        {"add", "dword ptr [eax + ecx*4], ecx", true, false},
        {"mov", "eax, dword ptr [ebp + 8]", false, false}, // SS by default
        {"push", "dword ptr [esp + 4]", false, false},
        {"mov", "eax, dword ptr es:[ebx]", false, true},
        {"mov", "eax, dword ptr ds:[ebp]", true, false},
        {"movsb", "byte ptr es:[edi], byte ptr [esi]", true, true},
        {"stosd", "dword ptr es:[edi], eax", false, true},
        {"lodsb", "al, byte ptr [esi]", true, false},
        {"mov", "eax, dword ptr fs:[0]", false, false},
        {"lea", "eax, [ebx + 4]", false, false},
        {"nop", "dword ptr [eax]", false, false},
        {"xlatb", "", true, false},
        {"mov", "eax, ebx", false, false},
        {"push", "eax", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(accesses_through(c.mnemonic, c.operands, "ds"), c.ds)
            << c.mnemonic << " " << c.operands;
        EXPECT_EQ(accesses_through(c.mnemonic, c.operands, "es"), c.es)
            << c.mnemonic << " " << c.operands;
    }
}

// Only a segment register being written counts, so "ds, ax" is a load and "ax, ds" is not. lds and
// les load theirs implicitly: the operands name just eax and the memory source, leaving the
// mnemonic to decide.
TEST(SegmentAccess, LoadsOfDsAndEsAreSeen) {
    struct Case {
        const char *mnemonic, *operands;
        bool loads;
    } cases[] = {
        {"mov", "ds, ax", true},
        {"mov", "es, word ptr [eax]", true},
        {"pop", "ds", true},
        {"pop", "es", true},
        {"lds", "eax, ptr [ebx]", true},
        {"les", "eax, ptr [ebx]", true},
        {"mov", "fs, ax", false},
        {"mov", "ax, ds", false},
        {"pop", "eax", false},
        {"mov", "dword ptr [eax], ds", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(loads_data_segment(c.mnemonic, c.operands), c.loads)
            << c.mnemonic << " " << c.operands;
}

} // namespace
} // namespace hvsim
