// The hvsim program run on the real image: exit status, standard output and standard error.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace pagepoke_test {

struct ProgramRun {
    int status = -1;
    std::string out, err;
};

// Runs `env build/hvsim args` through the shell; `env` is a list of VAR=value words or "".
ProgramRun run_hvsim(const std::string &args, const std::string &env = "");

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string &text);

// A scratch file name no other test process uses.
std::string scratch_path(const std::string &name);

} // namespace pagepoke_test
