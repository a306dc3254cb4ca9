// The whole stack, hvkernel with the image as its module, on the reference PC
// (`hvsim --host`) against the same two images on plain QEMU TCG with the same memory:
// process start to exit of each, median of several runs taken in turns, and the ratio.
// Figures only, no thresholds.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "process_timing.h"

namespace {

using bench::median;
using bench::wall;

constexpr int runs = 9;

} // namespace

int main() {
    const std::string hvkernel = PAGEPOKE_BUILD_DIR "/hvkernel", image = PAGEPOKE_IMAGE_PATH;
    const std::vector<std::string> hvsim = {
        PAGEPOKE_BUILD_DIR "/hvsim", "--host", "--mem", "128M", hvkernel, "--module", image};
    const std::vector<std::string> qemu = {"qemu-system-i386",
                                           "-m",
                                           "128",
                                           "-display",
                                           "none",
                                           "-serial",
                                           "none",
                                           "-device",
                                           "isa-debug-exit,iobase=0xf4,iosize=0x04",
                                           "-kernel",
                                           hvkernel,
                                           "-initrd",
                                           image};
    std::vector<double> on_hvsim, on_qemu;
    for (int i = 0; i < runs; ++i) {
        on_hvsim.push_back(wall(hvsim));
        on_qemu.push_back(wall(qemu));
    }
    fmt::print("whole stack, hvkernel + the image, process start to exit (median of {} in turns)\n",
               runs);
    const double h = median(on_hvsim), q = median(on_qemu);
    if (q < 0) {
        fmt::print("  plain QEMU TCG: qemu-system-i386 cannot be started\n");
        fmt::print("  hvsim --host --mem 128M: {:.1f} ms\n", h * 1e3);
        return 0;
    }
    fmt::print("  hvsim --host --mem 128M: {:7.1f} ms\n", h * 1e3);
    fmt::print("  plain QEMU TCG -m 128:   {:7.1f} ms\n", q * 1e3);
    fmt::print("  QEMU's time / hvsim's time: {:.2f}x (hvsim is {})\n", q / h,
               q >= h ? "faster" : "slower");

    // The hostile guest's scenario 19: 100,000 hv_iret round trips, on the built-in
    // hypervisor and under hvkernel on the reference PC and on plain QEMU.
    const std::string guest = PAGEPOKE_BUILD_DIR "/tests/hvsim/guests/hostile_guest";
    const double builtin =
        wall({PAGEPOKE_BUILD_DIR "/hvsim", "--frames", "19", "--time-budget", "120", guest});
    const double pc = wall({PAGEPOKE_BUILD_DIR "/hvsim", "--host", "--mem", "128M", "--time-budget",
                            "120", hvkernel, "--module", guest, "--cmdline", "frames=19"});
    std::vector<std::string> qemu_iret = qemu;
    qemu_iret.back() = guest;
    qemu_iret.insert(qemu_iret.end(), {"-append", "frames=19"});
    const double qi = wall(qemu_iret);
    fmt::print("100,000 hv_iret round trips (hostile guest scenario 19), process start to exit\n");
    fmt::print("  built-in hypervisor (hvsim GUEST):  {:7.1f} ms, {:.2f} us a round trip\n",
               builtin * 1e3, builtin * 10);
    fmt::print("  hvkernel on hvsim --host:           {:7.1f} ms, {:.2f} us a round trip\n",
               pc * 1e3, pc * 10);
    fmt::print("  hvkernel on plain QEMU TCG:         {:7.1f} ms, {:.2f} us a round trip\n",
               qi * 1e3, qi * 10);
    return 0;
}
