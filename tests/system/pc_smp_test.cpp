// The SMP test kernel (tests/system/pc/pc_smp.cpp) on both machines: `hvsim --host --smp N`
// and QEMU 7.2's `pc` machine (TCG, -cpu max, -smp N) print the same serial text and exit
// with the same status. The text is what the kernel's method predicts for N processors:
// fw_cfg's count, every application processor started by INIT, STARTUP, STARTUP with its
// own APIC ID in the APIC and in CPUID and no BSP bit, a fixed IPI and an NMI to each and its
// answer, the all-excluding-self shorthand, a logical destination and a lowest-priority
// message, locked adds by all processors at once, each processor's own page tables (a
// window on a frame of its own) and MSR read back while they all run, the 8254 through the IO-APIC
// to the last processor alone, a second STARTUP ignored and an INIT that starts a processor again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qemu_run.h"
#include "support_program.h"

namespace {

using pagepoke_test::lines_of;
using pagepoke_test::run_hvsim;

const std::string kernel = std::string(PAGEPOKE_PC_KERNEL_DIR) + "/pc_smp";
constexpr int exit_status = (0x10 << 1) | 1; // the kernel writes 0x10 to the debug-exit port
constexpr unsigned adds = 20000;             // each processor's locked adds

std::vector<std::string> expected_serial(unsigned n) {
    auto up = [](unsigned id, unsigned arrival) {
        return fmt::format("processor {} up (arrival {}): apic id 0x{:02x}000000, cpuid apic id "
                           "{}, apic base 0xfee00800, bsp bit no",
                           id, arrival, id, id);
    };
    std::vector<std::string> l = {fmt::format(
        "fw_cfg: {} processors; boot processor apic id 0x00000000, apic base 0xfee00900, bsp "
        "bit yes",
        n)};
    for (unsigned id = 1; id < n; ++id)
        l.push_back(up(id, id - 1));
    l.push_back(fmt::format("started {} of {}, arrivals {}", n - 1, n - 1, n - 1));
    for (unsigned id = 1; id < n; ++id)
        l.push_back(fmt::format("processor {}: fixed ipi answered 1, nmi answered 1", id));
    l.push_back("boot processor took none of them: yes");
    const unsigned bits = ((1u << n) - 1) & ~1u;
    l.push_back(fmt::format("all excluding self and logical 0x{:08x} then lowest priority: {} "
                            "taken",
                            bits, 2 * (n - 1) + (n > 1 ? 1 : 0)));
    l.push_back(fmt::format("locked adds: {} of {}", n * adds, n * adds));
    for (unsigned id = 0; id < n; ++id)
        l.push_back(
            fmt::format("processor {} read its own frame 20000 times and its msr 200 times, "
                        "another's 0",
                        id));
    if (n > 1) {
        l.push_back(fmt::format("ioapic pin 2 to processor {}: 3 ticks there yes, none on the "
                                "boot processor yes",
                                n - 1));
        l.push_back("startup to running processor 1: ignored yes");
        l.push_back(up(1, n - 1));
    }
    l.push_back(fmt::format("done: {} reports", n > 1 ? n : 0));
    return l;
}

class PcSmpKernel : public ::testing::TestWithParam<unsigned> {};

TEST_P(PcSmpKernel, HvsimStartsEveryProcessorAndEndsAtTheDebugExit) {
    const unsigned n = GetParam();
    const auto p = run_hvsim(fmt::format("--host --smp {} --serial {}", n, kernel));
    EXPECT_EQ(p.status, exit_status) << p.out << p.err;
    std::vector<std::string> want = expected_serial(n);
    want.push_back("debug exit: the kernel wrote 0x10 to port 0xf4 (isa-debug-exit): QEMU exits "
                   "with status 33");
    EXPECT_EQ(lines_of(p.out), want);
}

// Two runs of the same machine are the same run: turns are taken on the instruction clock.
TEST_P(PcSmpKernel, HvsimRunsRepeatExactly) {
    const unsigned n = GetParam();
    const std::string json = pagepoke_test::scratch_path(fmt::format("smp{}.json", n));
    std::string runs[2];
    for (std::string &run : runs) {
        const auto p = run_hvsim(fmt::format("--host --smp {} {} --json {}", n, kernel, json));
        ASSERT_EQ(p.status, exit_status) << p.err;
        std::ifstream in(json);
        const auto j = nlohmann::json::parse(in);
        EXPECT_EQ(j["options"]["smp"], n);
        run = fmt::format("{} {} {}", j["instructions"].dump(), j["registers"].dump(),
                          j["ports"].size());
    }
    std::remove(json.c_str());
    EXPECT_EQ(runs[0], runs[1]);
}

TEST_P(PcSmpKernel, QemuPrintsTheSame) {
    const unsigned n = GetParam();
    const std::filesystem::path dir = loader::test_dir();
    const std::string serial = (dir / "serial.txt").string();
    std::remove(serial.c_str());
    const std::string command = fmt::format(
        "timeout --kill-after=5 60 qemu-system-i386 -machine pc -accel tcg -cpu max -smp {} -m "
        "128 -display none -monitor none -net none -parallel none -serial file:{} -device "
        "isa-debug-exit,iobase=0xf4,iosize=4 -kernel {} 2>&1",
        n, loader::quote(serial), loader::quote(kernel));
    const int raw = std::system(command.c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, exit_status) << command;
    std::ifstream in(serial);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(lines_of(text), expected_serial(n));
}

INSTANTIATE_TEST_SUITE_P(Processors, PcSmpKernel, ::testing::Values(1u, 2u, 4u),
                         [](const auto &info) { return fmt::format("smp{}", info.param); });

// The endings that belong to one processor name it: the last one to stop when none can run
// any more (the boot processor waits with interrupts on for an answer that never comes), a
// triple fault, and an INIT to the boot processor, which resets the machine.
TEST(PcSmpEndings, NameTheProcessor) {
    const struct {
        const char *word;
        int status;
        std::string prefix, suffix; // of the final line
    } cases[] = {
        {"ap-halts", 0, "machine halted at ",
         "(ap_main+0x41) with interrupts disabled on processor 1"},
        {"ap-triple-fault", 1, "triple fault: vector 3 at ",
         "and the double fault could not be delivered: vector 8 lies outside the IDT (limit 0x0) "
         "on processor 1"},
        {"real-mode-halt", 0,
         "machine halted at 0x00007001 with interrupts disabled on processor 1", ""},
        {"init-itself", 0, "machine halted at ", " waiting for STARTUP on processor 1"},
        {"init-boot-processor", 1,
         "triple fault: processor 1 sent INIT to the boot processor: the machine resets", ""},
    };
    for (const auto &c : cases) {
        const auto p = run_hvsim(fmt::format("--host --smp 3 --cmdline {} {}", c.word, kernel));
        EXPECT_EQ(p.status, c.status) << c.word << ": " << p.out << p.err;
        const auto lines = lines_of(p.out);
        ASSERT_FALSE(lines.empty()) << c.word;
        const std::string &last = lines.back();
        EXPECT_EQ(last.rfind(c.prefix, 0), 0u) << c.word << ": " << last;
        EXPECT_TRUE(last.size() >= c.suffix.size() &&
                    last.compare(last.size() - c.suffix.size(), c.suffix.size(), c.suffix) == 0)
            << c.word << ": " << last;
    }
}

TEST(PcSmpOption, BadCountsAreRefusedInOneLine) {
    const struct {
        std::string args, line;
    } cases[] = {
        {"--host --smp 0 " + kernel,
         "hvsim: --smp 0: not a processor count (a whole number from 1 to 255, in decimal)"},
        {"--host --smp 256 " + kernel,
         "hvsim: --smp 256: not a processor count (a whole number from 1 to 255, in decimal)"},
        {"--host --smp 2x " + kernel,
         "hvsim: --smp 2x: not a processor count (a whole number from 1 to 255, in decimal)"},
        {"--host --smp -1 " + kernel,
         "hvsim: --smp -1: not a processor count (a whole number from 1 to 255, in decimal)"},
        {"--smp 2 " + std::string(PAGEPOKE_IMAGE_PATH),
         "hvsim: --smp needs --host (the built-in hypervisor runs one processor)"},
    };
    for (const auto &c : cases) {
        const auto p = run_hvsim(c.args);
        EXPECT_EQ(p.status, 2) << c.args;
        EXPECT_EQ(p.out, "") << c.args;
        EXPECT_EQ(p.err, c.line + "\n") << c.args;
    }
    // The most the PC takes boots; this kernel then refuses (0x7D at the debug exit).
    const auto most = run_hvsim("--host --smp 255 --serial " + kernel);
    EXPECT_EQ(most.status, (0x7D << 1) | 1) << most.err;
    EXPECT_EQ(lines_of(most.out).at(0).rfind("fw_cfg: 255 processors;", 0), 0u) << most.out;
    EXPECT_EQ(lines_of(most.out).at(1), "this kernel takes 1 to 8 processors") << most.out;
}

} // namespace
