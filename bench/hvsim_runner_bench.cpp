// The runner (scripts/pagepoke-under) against plain QEMU on the same kernel and image, side by
// side: each round runs one and then the other, whole processes from their start (Python, QEMU's
// start, the judge included), and the ratio is taken round by round so that a machine whose speed
// drifts moves both figures alike. Two workloads: the image's verdict under hvkernel, and a
// log-heavy run (the trusting test kernel logs 10,000 lines, then writes to the debug-exit port),
// where plain QEMU runs the marker as the no-op it is and the runner stops at every line. Each
// figure is the median of the rounds; the exit status of each command is printed, so that a run
// that failed to start shows. Figures only, no thresholds.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct Timed {
    double ms = 0;
    int status = -1; // the exit status, -1 when it did not start or was killed
};

// Runs argv with its output thrown away and returns its wall time and exit status.
Timed run(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Timed t;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return t;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return t;
    t.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> plain_qemu(const std::string &kernel, const std::string &words) {
    std::vector<std::string> argv = {"qemu-system-i386",
                                     "-m",
                                     "128",
                                     "-display",
                                     "none",
                                     "-serial",
                                     "none",
                                     "-device",
                                     "isa-debug-exit,iobase=0xf4,iosize=0x04",
                                     "-kernel",
                                     kernel,
                                     "-initrd",
                                     PAGEPOKE_IMAGE_PATH};
    if (!words.empty())
        argv.insert(argv.end(), {"-append", words});
    return argv;
}

std::vector<std::string> runner(const std::string &kernel, const std::string &words) {
    std::vector<std::string> argv = {PAGEPOKE_SOURCE_DIR "/scripts/pagepoke-under", "--image",
                                     PAGEPOKE_IMAGE_PATH, kernel};
    if (!words.empty())
        argv.push_back(words);
    return argv;
}

// Prints both medians and the median ratio; returns the runner's median.
double compare(const char *what, const std::string &kernel, const std::string &words, int rounds) {
    std::vector<double> a, b, ratio;
    int a_status = -1, b_status = -1;
    for (int i = 0; i < rounds; ++i) {
        const Timed ta = run(runner(kernel, words));
        const Timed tb = run(plain_qemu(kernel, words));
        a.push_back(ta.ms);
        b.push_back(tb.ms);
        ratio.push_back(tb.ms > 0 ? ta.ms / tb.ms : 0);
        a_status = ta.status;
        b_status = tb.status;
    }
    std::printf("%-44s runner %8.1f ms (exit %d)  plain QEMU %7.1f ms (exit %d)  ratio %5.2f  "
                "(medians of %d paired rounds)\n",
                what, median(a), a_status, median(b), b_status, median(ratio), rounds);
    return median(a);
}

} // namespace

int main() {
    const std::string hvkernel = PAGEPOKE_BUILD_DIR "/hvkernel";
    const std::string trusting = PAGEPOKE_BUILD_DIR "/under/trusting-hv";
    compare("the image's verdict under hvkernel", hvkernel, "", 9);
    const double lines =
        compare("log-heavy: 10,000 lines (trusting kernel)", trusting, "do=lines-10000", 3);
    // A log line's cost to the runner: the log-heavy run less the same kernel's shortest run.
    const double at_once = compare("the trusting kernel's exit at once", trusting, "do=exit-0", 5);
    std::printf("%-44s %.3f ms a line\n", "runner, one log line", (lines - at_once) / 10000);
    return 0;
}
