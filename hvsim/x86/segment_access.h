// Which data segment an instruction reads or writes memory through, from its disassembly
// (capstone's Intel syntax: "mov eax, dword ptr [ebx + 4]", "movsb byte ptr es:[edi],
// byte ptr [esi]"). The engine checks no null selector in DS or ES when memory is accessed
// through it; the machine does, with these.
#pragma once

#include <string_view>

namespace hvsim {

// The instruction loads DS or ES (MOV Sreg, POP Sreg, LDS, LES).
bool loads_data_segment(std::string_view mnemonic, std::string_view operands);

// The instruction reads or writes memory through `segment` ("ds" or "es"): an explicit
// override, or the default segment of a memory operand (DS; SS for an ESP or EBP base).
bool accesses_through(std::string_view mnemonic, std::string_view operands,
                      std::string_view segment);

} // namespace hvsim
