// The whole stack, hvkernel with the image as its module, on the reference PC
// (`hvsim --host`) against the same two images on plain QEMU TCG with the same memory:
// process start to exit of each, median of several runs taken in turns, and the ratio.
// Figures only, no thresholds.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr int runs = 9;

// Wall time of one process run with its output discarded; negative when it cannot start.
double wall(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    const int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0)
        return -1;
    int status;
    waitpid(pid, &status, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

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
    return 0;
}
