// The hvsim program under the log-flood guest (a 4,095-character line logged in a loop,
// tests/hvsim/guests/hostile_guest.S scenario 1) and the hypercall-flood guest, to the end
// of the default time budget: peak resident memory and wall time of each child process
// against the budget. Figures only, no thresholds.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Figures {
    int status = -1;
    long peak_rss_kb = 0;
    double seconds = 0;
};

// Output to /dev/null: the flood's log is gigabytes of text.
Figures run(std::vector<std::string> args) {
    std::string program = PAGEPOKE_BUILD_DIR "/hvsim";
    std::vector<char *> argv{program.data()};
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Figures f;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int raw = 0;
    rusage usage{};
    if (pid > 0 && wait4(pid, &raw, 0, &usage) == pid) {
        f.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        f.peak_rss_kb = usage.ru_maxrss;
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return f;
}

} // namespace

int main() {
    const std::string guest = PAGEPOKE_BUILD_DIR "/tests/hvsim/guests/hostile_guest";
    const std::string json = "/tmp/hvsim_hostile_bench." + std::to_string(getpid()) + ".json";
    struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"log flood", {guest, "--frames", "1"}},
        {"log flood, --json", {guest, "--frames", "1", "--json", json}},
        {"hypercall flood", {guest, "--frames", "2"}},
        {"hypercall flood, every operation", {guest, "--frames", "3"}},
    };
    std::printf("%-34s %8s %12s %10s %7s\n", "run (time budget 10 s)", "status", "peak RSS MiB",
                "wall s", "budget");
    for (const Case &c : cases) {
        Figures f = run(c.args);
        std::printf("%-34s %8d %12.1f %10.2f %6.0f%%\n", c.name, f.status, f.peak_rss_kb / 1024.0,
                    f.seconds, 100 * f.seconds / 10);
    }
    std::remove(json.c_str());
    return 0;
}
