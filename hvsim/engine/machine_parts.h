// What the Machine's own files share: the check of an engine call outside a hook (it throws
// naming the call), and a port instruction's opcode past its prefixes. Only the Machine's own
// files include it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hvsim/engine/machine.h"

namespace hvsim {

// Throws std::runtime_error "what: the engine's reason" when `err` is not UC_ERR_OK.
void uc_check(uc_err err, const char *what);

// A port instruction's opcode past its prefixes (operand size, address size, REP, segment).
struct PortOpcode {
    uint8_t op = 0;
    uint32_t prefixes = 0;
    bool wide16 = false;
    bool is_port = false;   // IN, OUT
    bool is_string = false; // INS, OUTS
};

inline PortOpcode port_opcode(const uint8_t *b, size_t n) {
    PortOpcode p;
    for (; p.prefixes < n; ++p.prefixes) {
        const uint8_t c = b[p.prefixes];
        if (c == 0x66)
            p.wide16 = true;
        else if (c != 0x67 && c != 0xF2 && c != 0xF3 && c != 0x26 && c != 0x2E && c != 0x36 &&
                 c != 0x3E && c != 0x64 && c != 0x65)
            break;
    }
    if (p.prefixes >= n)
        return p;
    p.op = b[p.prefixes];
    p.is_port = (p.op >= 0xE4 && p.op <= 0xE7) || (p.op >= 0xEC && p.op <= 0xEF);
    p.is_string = p.op >= 0x6C && p.op <= 0x6F;
    return p;
}

} // namespace hvsim
