/*
 * Works from capstone's printed text alone, matching lower-case mnemonics and scanning operands,
 * and keeps no state between calls.
 */
#include "hvsim/x86/segment_access.h"

namespace hvsim {

bool loads_data_segment(std::string_view mnemonic, std::string_view operands) {
    if (mnemonic == "lds" || mnemonic == "les")
        return true;
    if (mnemonic == "pop")
        return operands == "ds" || operands == "es";
    return mnemonic == "mov" && (operands.starts_with("ds,") || operands.starts_with("es,"));
}

bool accesses_through(std::string_view mnemonic, std::string_view operands,
                      std::string_view segment) {
    // Address arithmetic and hints name memory without touching it.
    if (mnemonic == "lea" || mnemonic == "nop" || mnemonic.starts_with("prefetch"))
        return false;
    if (mnemonic == "xlatb") // the one implicit DS operand printed without brackets
        return segment == "ds";
    // Each bracket is judged by itself. In "byte ptr es:[edi], byte ptr [esi]" the first gives
    // "es" from the two letters before the colon; the second has no override and an ESI base, so
    // it gives "ds". The scan goes on until one matches.
    for (size_t open = operands.find('['); open != std::string_view::npos;
         open = operands.find('[', open + 1)) {
        std::string_view before = operands.substr(0, open);
        std::string_view used;
        if (before.size() >= 3 && before.back() == ':') {
            used = before.substr(before.size() - 3, 2);
        } else {
            std::string_view inside = operands.substr(open + 1);
            used = inside.starts_with("esp") || inside.starts_with("ebp") ? "ss" : "ds";
        }
        if (used == segment)
            return true;
    }
    return false;
}

} // namespace hvsim
