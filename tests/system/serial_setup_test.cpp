// Every COM1 writer of ours programs the UART as a 16550A needs before its first byte:
// 8 data bits, no parity, one stop bit (a PC that honours the line control, such as Bochs,
// otherwise shows each byte cut to five bits), a divisor, the FIFOs and the modem control.
// Read from the port record of a run on the reference PC.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

const std::string build_dir = PAGEPOKE_BUILD_DIR;

struct Writer {
    const char *name;
    std::string args; // hvsim's, before --json
};

void PrintTo(const Writer &w, std::ostream *os) {
    *os << w.name;
}

class SerialSetup : public testing::TestWithParam<Writer> {};

TEST_P(SerialSetup, LineControlDivisorFifoAndModemBeforeTheFirstByte) {
    constexpr unsigned com1 = 0x3F8, ier = 1, fcr = 2, lcr = 3, mcr = 4, dlab = 0x80;
    char path[] = "/tmp/serial-setup.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string command =
        std::string(HVSIM_PROGRAM) + " " + GetParam().args + " --json " + path + " >/dev/null 2>&1";
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << command;
    std::ifstream in(path);
    const nlohmann::json result = nlohmann::json::parse(in, nullptr, false);
    unlink(path);
    ASSERT_TRUE(result.is_object() && result.contains("ports")) << command;

    unsigned line = 0, divisor_low = 0, divisor_high = 0;
    bool fifo = false, modem = false, wrote = false;
    for (const auto &p : result["ports"]) {
        const unsigned port = p["port"], value = p["value"];
        if (p["direction"] != "out" || port < com1 || port > com1 + 7)
            continue;
        const unsigned reg = port - com1;
        if (reg == 0 && (line & dlab))
            divisor_low = value;
        else if (reg == ier && (line & dlab))
            divisor_high = value;
        else if (reg == lcr)
            line = value;
        else if (reg == fcr)
            fifo = (value & 1) != 0;
        else if (reg == mcr)
            modem = true;
        else if (reg == 0) {
            EXPECT_EQ(line, 0x03u) << "8N1 before the first byte";
            EXPECT_NE(divisor_low | divisor_high << 8, 0u) << "a divisor before the first byte";
            EXPECT_TRUE(fifo) << "FIFOs on before the first byte";
            EXPECT_TRUE(modem) << "modem control before the first byte";
            wrote = true;
            break;
        }
    }
    EXPECT_TRUE(wrote) << "no byte reached COM1: " << command;
}

INSTANTIATE_TEST_SUITE_P(
    Writers, SerialSetup,
    testing::Values(Writer{"hvkernel", "--host --mem 128M " + build_dir + "/hvkernel --module " +
                                           build_dir + "/pagepoke"},
                    Writer{"serial_guest",
                           "--host " + build_dir + "/tests/hvsim/guests/serial_guest"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
