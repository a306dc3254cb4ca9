// How the program shows a Result: the simulation log one line per entry, machine
// diagnostics, with --trace one trace in program order (port accesses, simulator
// operations and the platform's own events), the summary line, with --screen the final
// screen, and with --json the whole result as a JSON file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "hvsim/machine.h"
#include "hvsim/run_options.h"

namespace hvsim {

// One log entry on one line: control characters and backslashes escaped C-style.
std::string escape_line(const std::string &text);

nlohmann::json to_json(const Result &r);

// A platform's event in the trace (a hypercall, a delivered fault): it happened after the
// first `ports_before` port accesses and `sim_ops_before` simulator operations.
struct TraceLine {
    size_t ports_before = 0, sim_ops_before = 0;
    std::string text;
};

// The port accesses and simulator operations of `r` and the platform's `events` (in their
// own order) merged into one trace in program order, one line each.
std::vector<std::string> ordered_trace(const Result &r, const std::vector<TraceLine> &events = {});

// Prints `r` to `out` as the options say and writes the JSON file (with `extra`'s members
// added at the top level). Returns false, after one line on stderr, if the JSON file
// could not be written.
bool print_result(const RunOptions &options, const Result &r, std::FILE *out,
                  const nlohmann::json &extra = nlohmann::json::object(),
                  const std::vector<TraceLine> &events = {});

} // namespace hvsim
