// The hvsim program's guest boot (hvsim/program/main.cpp): the options it adds to the command
// line and the run, printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hvsim/result/run_options.h"

namespace CLI {
class App;
}

namespace hvsim {

struct GuestOptions {
    std::optional<uint32_t> frames;   // --frames N
    std::optional<uint32_t> maxvaddr; // --maxvaddr ADDR
    std::vector<std::string> bugs;    // --hv-bug NAME (repeatable; "list" prints them)
};

// A 32-bit number as the options take it: decimal, or hex after 0x; nullopt for anything
// else (a sign, a suffix, a value beyond 32 bits).
std::optional<uint32_t> parse_word(const std::string &text);

// Registers the guest boot's options on the program's command line.
void add_guest_options(CLI::App &app, GuestOptions &options);
// Boots run.image as a guest and prints the outcome; returns the program's exit status.
int run_guest(const RunOptions &run, const GuestOptions &options);

} // namespace hvsim
