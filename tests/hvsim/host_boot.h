// A test guest booted by the Multiboot loader, with shortcuts for its symbols.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "hvsim/engine/machine.h"
#include "hvsim/pc/multiboot_platform.h"

namespace hvsim::testing {

inline std::string guest_path(const std::string &name) {
    return std::string(HVSIM_GUEST_DIR) + "/" + name;
}

struct HostBoot {
    explicit HostBoot(const std::string &guest, MultibootOptions options = {}, Config config = {})
        : machine(config), platform(std::move(options)) {
        machine.load(ElfImage::load_file(guest_path(guest)));
        machine.boot(platform);
    }
    uint32_t sym(std::string_view name) const {
        auto a = machine.symbol(name);
        if (!a)
            ADD_FAILURE() << "no symbol " << name;
        return a.value_or(0);
    }
    // Starts the scenario at `label` instead of the entry.
    void start_at(std::string_view label) { machine.set_reg(UC_X86_REG_EIP, sym(label)); }
    uint32_t word(std::string_view name) { return machine.read32(sym(name)).value_or(0xDEADDEAD); }

    Machine machine;
    MultibootPlatform platform;
};

// A scratch file name no other test process uses.
inline std::string temp_path(const std::string &name) {
    return ::testing::TempDir() + name + "." + std::to_string(getpid());
}

// The hvsim program run to its end: exit status, standard output and standard error.
struct Program {
    int status = -1;
    std::string out, err;
};

inline Program run_program(const std::string &args) {
    // Tests run in parallel processes: each run gets its own file.
    std::string err_file = ::testing::TempDir() + "hvsim_stderr_XXXXXX";
    int fd = mkstemp(err_file.data());
    if (fd >= 0)
        close(fd);
    std::string cmd = std::string(HVSIM_PROGRAM) + " " + args + " 2>" + err_file;
    Program p;
    FILE *pipe = popen(cmd.c_str(), "r");
    if (!pipe)
        return p;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        p.out.append(buf, n);
    int raw = pclose(pipe);
    p.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(err_file);
    p.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(err_file.c_str());
    return p;
}

} // namespace hvsim::testing
