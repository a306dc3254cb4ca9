// The reference machine's version, as --version prints it and every JSON result carries it.
// Raised when the program's output or the result's fields change in a way a reader sees.
#pragma once

namespace hvsim {

inline constexpr const char *version = "0.2.0";

} // namespace hvsim
