// QEMU's isa-debug-exit on the reference PC (iobase 0xF4, iosize 4): a write of any width to
// ports 0xF4-0xF7 ends the run at once, the final line names the write, and hvsim exits
// with QEMU's status ((value << 1) | 1) & 0xFF. Ports beside the device are nobody's.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

#include "tests/hvsim/host_boot.h"

namespace hvsim::testing {
namespace {

// Boots a small guest kernel once per table row and checks how the run ends. A row's port, width
// and value reach the kernel in an eight-byte module file; the exit status, the last line of
// output and the JSON report are then compared with the row. A null final line marks a port beside
// the device, where the run must end as a halt with status 0.
struct DebugExitCase {
    uint16_t port;
    uint8_t width;
    uint32_t value;
    // The value 0x1234 shifts to 0x2468, the low bit makes it 0x2469 and the mask leaves 0x69, or
    // 105. Both 0x7F and 0xFF give 255, because bit 7 falls outside the mask once shifted.
    int status;       // hvsim's exit status
    const char *line; // the final line
};

TEST(DebugExit, WriteEndsTheRunWithQemusStatus) {
    const DebugExitCase cases[] = {
        {0xF4, 1, 0, 1,
         "debug exit: the kernel wrote 0x0 to port 0xf4 (isa-debug-exit): QEMU exits with status "
         "1"},
        {0xF4, 1, 1, 3,
         "debug exit: the kernel wrote 0x1 to port 0xf4 (isa-debug-exit): QEMU exits with status "
         "3"},
        {0xF4, 1, 0x7F, 255,
         "debug exit: the kernel wrote 0x7f to port 0xf4 (isa-debug-exit): QEMU exits with status "
         "255"},
        {0xF4, 1, 0xFF, 255,
         "debug exit: the kernel wrote 0xff to port 0xf4 (isa-debug-exit): QEMU exits with status "
         "255"},
        {0xF7, 1, 2, 5,
         "debug exit: the kernel wrote 0x2 to port 0xf7 (isa-debug-exit): QEMU exits with status "
         "5"},
        {0xF5, 2, 0x1234, 0x69,
         "debug exit: the kernel wrote 0x1234 to port 0xf5 (isa-debug-exit): QEMU exits with "
         "status 105"},
        {0xF4, 4, 0x12345678, 0xF1,
         "debug exit: the kernel wrote 0x12345678 to port 0xf4 (isa-debug-exit): QEMU exits with "
         "status "
         "241"},
        {0xF8, 1, 1, 0, nullptr}, // beside the device: the kernel halts
        {0xF3, 1, 1, 0, nullptr},
    };
    const std::string module = temp_path("debug_exit_module");
    const std::string json = temp_path("debug_exit.json");
    for (const DebugExitCase &c : cases) {
        const std::string what =
            fmt::format("port 0x{:x} width {} value 0x{:x}", c.port, c.width, c.value);
        {
            // The inner block closes the stream, so the bytes are in the file before the program
            // starts.
            std::ofstream f(module, std::ios::binary);
            // Port and value are little-endian, with the width at byte 2 and a zero at byte 3:
            // port 0xF5, width 2, value 0x1234 becomes F5 00 02 00 34 12 00 00.
            const uint8_t bytes[8] = {uint8_t(c.port),
                                      uint8_t(c.port >> 8),
                                      c.width,
                                      0,
                                      uint8_t(c.value),
                                      uint8_t(c.value >> 8),
                                      uint8_t(c.value >> 16),
                                      uint8_t(c.value >> 24)};
            f.write(reinterpret_cast<const char *>(bytes), sizeof bytes);
        }
        const Program p = run_program("--host " + guest_path("debug_exit_guest") + " --module " +
                                      module + " --json " + json);
        EXPECT_EQ(p.status, c.status) << what << ": " << p.out << p.err;
        // Starting two from the end skips the closing newline. If the output is a single line
        // nothing is found, and npos + 1 wraps to 0, which takes all of it.
        const std::string last = p.out.substr(p.out.rfind('\n', p.out.size() - 2) + 1);
        std::ifstream in(json);
        const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
        if (c.line) {
            EXPECT_EQ(last, std::string(c.line) + "\n") << what;
            EXPECT_EQ(j["reason"], "debug_exit") << what;
            // A debug exit is no pass whatever the value, 0 included.
            EXPECT_EQ(j["pass"], false) << what;
        } else {
            EXPECT_EQ(last.rfind("machine halted at ", 0), 0u) << what << ": " << last;
            EXPECT_EQ(j["reason"], "halt") << what;
        }
    }
    std::remove(module.c_str());
    std::remove(json.c_str());
}

// Without a module the kernel writes the byte 1 to 0xF4.
TEST(DebugExit, PlainByteWrite) {
    const Program p = run_program("--host " + guest_path("debug_exit_guest"));
    EXPECT_EQ(p.status, 3) << p.out << p.err;
}

} // namespace
} // namespace hvsim::testing
