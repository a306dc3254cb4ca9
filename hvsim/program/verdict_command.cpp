// `hvsim verdict IMAGE --result FILE [--json OUT] [--tap] [--junit FILE]`: the judge for a road
// that runs the image elsewhere (the runner on QEMU). The result file holds what that road saw, in
// the members hvsim's own --json writes: reason, detail, exit_status and log.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iomanip>

#include "hvsim/result/report.h"
#include "hvsim/result/test_cases.h"
#include "hvsim/result/verdict.h"

namespace hvsim {

namespace {

// A JSON string whose every character is one byte (a code point up to 0xFF, as json_text
// writes it) back as those bytes; nullopt for a larger code point.
std::optional<std::string> text_bytes(const std::string &utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            // A lead byte of 0xC2 or 0xC3 carries the top two bits of the value in its low two
            // bits, and the byte after it carries the other six; ++i steps over that second byte.
            // The pair C3 A9 gives (3 << 6) | 0x29 = 0xE9. Lead bytes above C3 start code points
            // from U+0100 up and end in nullopt.
            out += static_cast<char>(((c & 0x03) << 6) | (utf8[++i] & 0x3F));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The four members, checked; throws InputError naming the first one that is wrong.
RunEnding read_ending(const std::string &path, std::vector<std::string> &log) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw InputError(fmt::format("{}: cannot be read", path));
    // With exceptions switched off the parser hands back a discarded value for malformed text, so
    // broken JSON and a JSON array or number end in the same InputError.
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        throw InputError(fmt::format("{}: not a JSON object", path));
    auto text = [&](const char *name) {
        // contains() has to come first: operator[] on a non-const json object inserts a null
        // member for a missing name.
        if (!j.contains(name) || !j[name].is_string())
            throw InputError(fmt::format("{}: \"{}\" must be a string", path, name));
        auto bytes = text_bytes(j[name].get<std::string>());
        if (!bytes)
            throw InputError(fmt::format("{}: \"{}\" holds a character above U+00FF (each "
                                         "character is one byte)",
                                         path, name));
        return *bytes;
    };
    RunEnding e;
    e.reason = text("reason");
    if (!reason_word(e.reason))
        throw InputError(fmt::format("{}: \"reason\" must be one word of a-z, 0-9 and _", path));
    e.detail = text("detail");
    if (!j.contains("exit_status") ||
        !(j["exit_status"].is_null() || j["exit_status"].is_number_integer()))
        throw InputError(fmt::format("{}: \"exit_status\" must be an integer or null", path));
    if (!j["exit_status"].is_null()) {
        // Taken as 64 bits and compared before the narrowing, so that 2147483648 is refused and
        // does not turn into -2147483648.
        const int64_t s = j["exit_status"].get<int64_t>();
        if (s < INT32_MIN || s > INT32_MAX)
            throw InputError(fmt::format("{}: \"exit_status\" {} is not a 32-bit status", path, s));
        e.exit_status = int32_t(s);
    }
    // Other reasons may come with a null status, since a run that did not exit has none to give.
    if (e.reason == "guest_exit" && !e.exit_status)
        throw InputError(fmt::format("{}: reason guest_exit needs an exit_status", path));
    if (!j.contains("log") || !j["log"].is_array())
        throw InputError(fmt::format("{}: \"log\" must be an array of strings", path));
    for (const nlohmann::json &line : j["log"]) {
        if (!line.is_string())
            throw InputError(fmt::format("{}: \"log\" must be an array of strings", path));
        auto bytes = text_bytes(line.get<std::string>());
        if (!bytes)
            throw InputError(fmt::format("{}: a log line holds a character above U+00FF (each "
                                         "character is one byte)",
                                         path));
        log.push_back(std::move(*bytes));
    }
    // Set only after the last push_back, so the ending gets the complete list. The vector itself
    // belongs to the caller, which needs the same lines again for the test cases.
    e.log = log;
    return e;
}

} // namespace

// Reads all input first, opens the output files next, then judges and prints, and fills the files
// last. Bad input or an unwritable file gives 2 whatever the verdict is; otherwise the status is
// the verdict's own, unless standard output failed.
int verdict_main(const std::vector<std::string> &args) {
    CLI::App app{"hvsim verdict: the verdict line of a run of IMAGE that another road ran, from "
                 "its result JSON (the members reason, detail, exit_status and log, as hvsim's "
                 "--json writes them).\nExit status: 0 a pass, 1 any failing ending, 2 bad "
                 "input.",
                 "hvsim verdict"};
    std::string image_path, result_path;
    std::optional<std::string> json_out;
    app.add_option("IMAGE", image_path, "The image that ran (its symbols say which kind)")
        ->required();
    app.add_option("--result", result_path, "The run's result JSON")->required();
    app.add_option("--json", json_out, "Also write {summary, pass, reason} to OUT")->expected(1);
    bool tap = false;
    std::optional<std::string> junit;
    app.add_flag("--tap", tap,
                 "Print the run as TAP (one test case per check line of the log, or one for "
                 "the verdict), ending with the verdict line");
    app.add_option("--junit", junit, "Also write the run's test cases as JUnit XML to FILE")
        ->expected(1);
    try {
        // CLI11 takes the arguments of a vector from its back, so they are handed over in reverse;
        // in the given order "IMAGE --result FILE" would be read as "FILE --result IMAGE".
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::Success &e) {
        // A request for help arrives as an exception too; exit() prints the text and gives 0.
        return app.exit(e);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // A parse message may span several lines; this keeps the error to one line on stderr.
        std::string what = e.what();
        for (char &c : what)
            if (c == '\n')
                c = ' ';
        fmt::print(stderr, "hvsim verdict: {} (hvsim verdict --help)\n", what);
        return 2;
    }
    try {
        const ElfImage image = ElfImage::load_file(image_path);
        std::vector<std::string> log;
        const RunEnding ending = read_ending(result_path, log);
        // Both files are opened before anything is printed, so an unwritable path ends with 2 and
        // no verdict on stdout. Opening empties an existing file, so the result must have been
        // read by now in case --json names the same path.
        std::ofstream out;
        if (json_out) {
            out.open(*json_out);
            if (!out)
                throw InputError(fmt::format("--json {}: cannot be written", *json_out));
        }
        std::ofstream junit_out;
        if (junit) {
            junit_out.open(*junit);
            if (!junit_out)
                throw InputError(fmt::format("--junit {}: cannot be written", *junit));
        }
        const Verdict v = judge(image_rules(image), ending);
        // Only TAP and JUnit need the cases, and both are written from this one list.
        const std::vector<TestCase> cases =
            tap || junit ? test_cases(log, v) : std::vector<TestCase>{};
        if (tap)
            std::fputs(tap_text(cases, log, v).c_str(), stdout);
        else
            print_verdict_line(stdout, v);
        if (junit) {
            junit_out << junit_text(cases, std::filesystem::path(image_path).filename().string(),
                                    v);
            // Closing flushes the buffer, so a full disk may show only here; the stream has to be
            // tested after it, not before.
            junit_out.close();
            if (!junit_out) {
                fmt::print(stderr, "hvsim verdict: cannot write {}\n", *junit);
                return 2;
            }
        }
        if (json_out) {
            // The JSON writer throws on text that is not valid UTF-8, and the line may hold any
            // byte; json_text turns each one into a valid code point.
            out << std::setw(2)
                << nlohmann::json{{"summary", json_text(v.line)},
                                  {"pass", v.pass},
                                  {"reason", v.reason}}
                << '\n';
            out.close();
            if (!out) {
                fmt::print(stderr, "hvsim verdict: cannot write {}\n", *json_out);
                return 2;
            }
        }
        // A verdict that did not reach standard output must not count as a pass through the exit
        // status alone.
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            return 1;
        return v.exit_code();
    } catch (const InputError &e) {
        fmt::print(stderr, "hvsim verdict: {}\n", e.what());
        return 2;
    }
}

} // namespace hvsim
