// The hvsim program as a child process, measured: exit status, standard output (or none,
// for a run that floods it), standard error, peak resident memory and wall time. A child
// that outlives its deadline is killed, so that a runaway fails the test instead of
// hanging it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace hvsim::testing {

struct ChildRun {
    int status = -1;      // exit status; -1 when killed or not started
    bool killed = false;  // outlived its deadline
    std::string out, err; // out stays empty when it went to /dev/null
    long peak_rss_kb = 0; // ru_maxrss of the child alone
    double seconds = 0;
};

inline std::string read_whole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs HVSIM_PROGRAM with `args`; `keep_out` false sends standard output to /dev/null.
inline ChildRun run_child(const std::vector<std::string> &args, bool keep_out = true,
                          std::chrono::seconds deadline = std::chrono::seconds(60)) {
    ChildRun r;
    std::string out_path = ::testing::TempDir() + "hvsim_child_out_XXXXXX";
    std::string err_path = ::testing::TempDir() + "hvsim_child_err_XXXXXX";
    int out_fd = keep_out ? mkstemp(out_path.data()) : open("/dev/null", O_WRONLY);
    int err_fd = mkstemp(err_path.data());
    std::vector<char *> argv;
    std::string program = HVSIM_PROGRAM;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    int raw = 0;
    rusage usage{};
    while (pid > 0) {
        pid_t done = wait4(pid, &raw, WNOHANG, &usage);
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() - t0 > deadline) {
            kill(pid, SIGKILL);
            r.killed = true;
            wait4(pid, &raw, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.status = pid > 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.peak_rss_kb = usage.ru_maxrss;
    if (keep_out) {
        r.out = read_whole(out_path);
        std::remove(out_path.c_str());
    }
    r.err = read_whole(err_path);
    std::remove(err_path.c_str());
    return r;
}

// The last line of a program's output.
inline std::string last_line(const std::string &out) {
    std::string s = out;
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
}

} // namespace hvsim::testing
