// How the program shows a Result: the simulation log one line per entry, machine
// diagnostics, with --trace the port trace and simulator operations, the summary line, with
// --screen the final screen, and with --json the whole result as a JSON file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "hvsim/machine.h"
#include "hvsim/run_options.h"

namespace hvsim {

// One log entry on one line: control characters and backslashes escaped C-style.
std::string escape_line(const std::string &text);

nlohmann::json to_json(const Result &r);

// Prints `r` to `out` as the options say and writes the JSON file (with `extra`'s members
// added at the top level). Returns false, after one line on stderr, if the JSON file
// could not be written.
bool print_result(const RunOptions &options, const Result &r, std::FILE *out,
                  const nlohmann::json &extra = nlohmann::json::object());

} // namespace hvsim
