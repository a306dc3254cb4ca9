// How the program shows a Result: the simulation log one line per entry (with --trace, one
// trace in program order instead, the log lines among its simulator operations), with
// --screen the final screen, machine diagnostics, the summary line (always the last: a run
// of the image ends with its verdict), and with --json the whole result as a JSON file
// (docs/result.schema.json).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "hvsim/engine/machine.h"
#include "hvsim/result/run_options.h"
#include "hvsim/result/verdict.h"

namespace hvsim {

// One log entry on one line: control characters, bytes from 0x7F up and backslashes
// escaped C-style ("\\x80"), so that every byte can be read back.
std::string escape_line(const std::string &text);
// A text from the guest or the image as a JSON string: each byte the code point of the same
// value, so that bytes from 0x80 up survive (JSON strings are UTF-8).
std::string json_text(const std::string &text);
// Prints one log entry as escape_line makes it, after log_prefix when it reads like a
// verdict. Never throws on a write error: the stream's error state tells it afterwards.
void print_log_line(std::FILE *out, const std::string &text);
// Whether the verdict goes out in colour: `out` is a terminal and NO_COLOR is not set.
bool verdict_in_colour(std::FILE *out);
// Prints the verdict line, escaped like a log line, on a terminal in colour (a pass green,
// any failure red). Never throws on a write error.
void print_verdict_line(std::FILE *out, const Verdict &verdict);

nlohmann::json to_json(const Result &r);

// The port accesses and simulator operations of `r` and the platform's `events` (in their
// own order) merged into one trace in program order, one line each.
std::vector<std::string> ordered_trace(const Result &r, const std::vector<TraceLine> &events = {});

// The run's options as the JSON result's "options" member: "mode" ("guest" or "host"), the
// image, the memory size and the switches; a guest boot adds its frames and maxvaddr.
nlohmann::json run_options_json(const RunOptions &options, const char *mode);

// The line that opens the --trace stream.
inline constexpr const char *trace_header =
    "trace in program order: port accesses, simulator operations (each log line is an "
    "operation 2 with its text), hypercalls and delivered exceptions";

// True when the run never wrote the text screen: every character and attribute is zero
// (or a space in a never-written cell).
bool screen_blank(const Screen &screen);

// Prints `r` to `out` as the options say (with --trace the log inside the trace; without
// it, the log only when it was not printed as it happened) and writes the JSON file (with
// `extra`'s members added at the top level). Returns 0 when everything was written;
// otherwise, after one line on stderr, the program's exit status: 1 when `out` could not
// be written (the run's result did not reach its reader), 2 when the JSON file could not.
int print_result(const RunOptions &options, const Result &r, std::FILE *out,
                 const nlohmann::json &extra = nlohmann::json::object(),
                 const std::vector<TraceLine> &events = {});

} // namespace hvsim
