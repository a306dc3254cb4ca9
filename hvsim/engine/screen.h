// The PC's text screen as a run leaves it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace hvsim {

// The 80x25 text screen read from RAM at 0xB8000.
struct Screen {
    static constexpr int rows = 25, columns = 80;
    std::array<std::string, rows> text;                          // characters, 80 per line
    std::array<std::array<uint8_t, columns>, rows> attributes{}; // attribute bytes
    std::string joined() const; // the 25 lines, each ending in '\n'
};

} // namespace hvsim
