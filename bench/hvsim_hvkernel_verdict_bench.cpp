// The wall time of one verdict on the image: hvkernel on QEMU through the runner
// (scripts/pagepoke-under, QEMU start and the runner's gdb-protocol client included) against the
// reference machine in this process, with the hypercalls and shadow fills of each. The runner ends
// the run at the guest's hv_exit, before hvkernel logs its counts, so they come from a second boot
// of hvkernel on plain QEMU (no gdb), which writes its lines to the serial port as well. Then the
// runner's cost per log line, under a kernel that floods its log. Figures only, no thresholds.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hvsim/engine/elf_image.h"
#include "hvsim/hypervisor/hypervisor.h"

namespace {

struct Figures {
    double wall_ms = 0;
    std::string verdict;
    unsigned long hypercalls = 0, fills = 0;
};

double since_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Reads hvkernel's counts line and the verdict from its output.
void take_line(const char *line, Figures &f) {
    unsigned long calls = 0, fills = 0;
    if (std::sscanf(line, "hvkernel: %lu hypercalls, %lu shadow fills", &calls, &fills) == 2) {
        f.hypercalls = calls;
        f.fills = fills;
    }
    if (std::strncmp(line, "guest ", 6) == 0)
        f.verdict = std::string(line, std::strcspn(line, "\r\n"));
}

Figures run_plain_qemu(const std::string &words) {
    char serial[] = "/tmp/hvkernel-bench.XXXXXX";
    const int fd = mkstemp(serial);
    Figures f;
    if (fd < 0)
        return f;
    close(fd);
    const std::string cmd =
        std::string("qemu-system-i386 -machine pc -accel tcg -m 64 -display none -parallel none "
                    "-monitor none -net none -device isa-debug-exit,iobase=0xf4,iosize=0x04 "
                    "-serial file:") +
        serial + " -kernel " PAGEPOKE_BUILD_DIR "/hvkernel -initrd " PAGEPOKE_IMAGE_PATH +
        " -append '" + words + "' >/dev/null 2>&1";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) == -1)
        return f;
    f.wall_ms = since_ms(start);
    if (FILE *in = std::fopen(serial, "r")) {
        std::array<char, 512> line{};
        while (std::fgets(line.data(), line.size(), in) != nullptr)
            take_line(line.data(), f);
        std::fclose(in);
    }
    unlink(serial);
    return f;
}

Figures run_hvkernel(const std::string &words) {
    const std::string cmd = std::string(PAGEPOKE_SOURCE_DIR "/scripts/pagepoke-under --image ") +
                            PAGEPOKE_IMAGE_PATH + " " PAGEPOKE_BUILD_DIR "/hvkernel " + words +
                            " 2>&1";
    Figures f;
    const auto start = std::chrono::steady_clock::now();
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return f;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), p) != nullptr)
        take_line(line.data(), f);
    pclose(p);
    f.wall_ms = since_ms(start);
    return f;
}

// The runner's cost per stop: the trusting test kernel logs one line for ever (do=flood)
// until the stop budget ends the run.
Figures run_flood(unsigned lines) {
    const std::string cmd =
        std::string(PAGEPOKE_SOURCE_DIR "/scripts/pagepoke-under --max-stops ") +
        std::to_string(lines) + " " PAGEPOKE_BUILD_DIR "/under/trusting-hv do=flood 2>&1";
    Figures f;
    const auto start = std::chrono::steady_clock::now();
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return f;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), p) != nullptr)
        take_line(line.data(), f);
    pclose(p);
    f.wall_ms = since_ms(start);
    return f;
}

Figures run_hvsim(std::set<hvsim::HvBug> bugs) {
    hvsim::GuestConfig config;
    config.bugs = std::move(bugs);
    Figures f;
    const auto start = std::chrono::steady_clock::now();
    hvsim::Machine m(config.machine);
    m.load(hvsim::ElfImage::load_file(PAGEPOKE_IMAGE_PATH));
    hvsim::Hypervisor hv(config);
    m.boot(hv);
    hvsim::Result r = m.run();
    f.wall_ms = since_ms(start);
    f.verdict = r.summary; // the judge's line, on the image's own rules
    for (auto [op, n] : hv.hypercall_counts())
        f.hypercalls += n;
    f.fills = hv.shadow_fills();
    return f;
}

void print(const char *who, const char *bug, const Figures &f, bool counts = true) {
    if (counts)
        std::printf("%-26s %-10s %8.1f ms %5lu hypercalls %5lu shadow fills  %s\n", who, bug,
                    f.wall_ms, f.hypercalls, f.fills, f.verdict.c_str());
    else
        std::printf("%-26s %-10s %8.1f ms %34s  %s\n", who, bug, f.wall_ms, "", f.verdict.c_str());
}

} // namespace

int main() {
    try {
        for (const char *bug : {"(none)", "stale-tlb"}) {
            const std::string words = bug[0] == '(' ? "" : std::string("hvbug=") + bug;
            print("hvkernel, QEMU + runner", bug, run_hvkernel(words), false);
            print("hvkernel, plain QEMU", bug, run_plain_qemu(words));
            std::set<hvsim::HvBug> bugs;
            if (auto b = hvsim::hv_bug_by_name(bug))
                bugs.insert(*b);
            print("hvsim, in process", bug, run_hvsim(bugs));
        }
        constexpr unsigned flood_lines = 5000;
        const Figures flood = run_flood(flood_lines);
        std::printf("%-26s %-10s %8.1f ms %8.3f ms a line %22s  %s\n", "log flood, QEMU + runner",
                    "5000 lines", flood.wall_ms, flood.wall_ms / flood_lines, "",
                    flood.verdict.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "hvsim_hvkernel_verdict_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
