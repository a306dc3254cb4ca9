// The hvsim program's guest boot: its command-line options, and the run printed as the
// program prints it.
#include "hvsim/program/guest_command.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>

#include "hvsim/hypervisor/hypervisor.h"
#include "hvsim/result/report.h"

namespace hvsim {

namespace {

// Builds the part of the JSON result that covers hypercalls. A call with no result recorded gets
// null, which keeps it apart from one that returned 0.
nlohmann::json trace_json(const Hypervisor &hv) {
    const std::vector<Hypercall> &calls = hv.hypercalls();
    nlohmann::json trace = nlohmann::json::array();
    for (const Hypercall &h : calls)
        trace.push_back({{"op", h.op},
                         {"name", hypercall_name(h.op)},
                         {"args", h.args},
                         {"time_us", h.time_us},
                         {"from_user", h.from_user},
                         {"ports_before", h.ports_before},
                         {"sim_ops_before", h.sim_ops_before},
                         {"result", h.result ? nlohmann::json(*h.result) : nlohmann::json()}});
    // Made an object explicitly: a run without hypercalls then gives {} and not null. The key
    // "other" appears only when its count is not zero.
    nlohmann::json per_op = nlohmann::json::object();
    for (auto [op, n] : hv.hypercall_counts())
        per_op[hypercall_name(op)] = n;
    if (hv.other_hypercalls())
        per_op["other"] = hv.other_hypercalls();
    return {{"hypercalls", trace},
            {"hypercall_counts", per_op},
            {"hypercalls_dropped", hv.hypercalls_dropped()}};
}

} // namespace

// The whole text must be one unsigned 32-bit number. "0x1004" gives 4100; "12k" leaves a character
// over, "4294967296" overflows, and "0x" is too short for the hex form and stops at the x, so
// these give nullopt. from_chars takes no sign or leading space for an unsigned value.
std::optional<uint32_t> parse_word(const std::string &text) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *begin = text.data() + (hex ? 2 : 0), *end = text.data() + text.size();
    uint32_t value = 0;
    auto [after, ec] = std::from_chars(begin, end, value, hex ? 16 : 10);
    if (ec != std::errc() || after != end || begin == end)
        return std::nullopt;
    return value;
}

// The callbacks keep a reference to `options` and run while the command line is parsed, so
// `options` must outlive the parse.
void add_guest_options(CLI::App &app, GuestOptions &options) {
    // Numbers as the guest protocol writes them, decimal or 0x hex; anything else is
    // refused naming the forms taken.
    app.add_option_function<std::string>(
        "--frames",
        [&options](const std::string &text) {
            options.frames = parse_word(text);
            if (!options.frames)
                throw CLI::ValidationError(
                    fmt::format("--frames {}: not a frame count (a number of 4 KiB frames, "
                                "decimal or 0x hex, up to 0xFFFFFFFF; the image needs 4100 "
                                "or more)",
                                text));
        },
        "Guest boot: the frame count handed over in EBX (default: memory / 4K)");
    app.add_option_function<std::string>(
        "--maxvaddr",
        [&options](const std::string &text) {
            options.maxvaddr = parse_word(text);
            if (!options.maxvaddr)
                throw CLI::ValidationError(
                    fmt::format("--maxvaddr {}: not an address (a number, decimal or 0x hex, "
                                "from 0xFFFFFF to 0xFBFFFFFF)",
                                text));
        },
        "Guest boot: the highest guest virtual address handed over in ECX, "
        "0xFFFFFF to 0xFBFFFFFF (default 0xFBFFFFFF)");
    // Each --hv-bug takes one argument, split at commas, so a word after it is left for the other
    // options. Apart from 'list', names are not looked up until run_guest().
    app.add_option("--hv-bug", options.bugs,
                   "Guest boot: inject hypervisor bugs NAME[,NAME...] (repeatable); 'list' "
                   "prints them")
        ->allow_extra_args(false)
        ->delimiter(',')
        ->each([](const std::string &name) {
            if (name != "list")
                return;
            for (const HvBugInfo &b : hv_bug_table())
                fmt::print("{:<23} {}\n{:<23} expected: {}\n", b.name, b.effect, "", b.expected);
            // Ends the parse without an error, so no guest is started after the list.
            throw CLI::Success();
        });
}

int run_guest(const RunOptions &options_given, const GuestOptions &options) {
    // A copy, because the boot step below sets log_streamed in it and print_result() is later
    // given that same copy.
    RunOptions run = options_given;
    GuestConfig config;
    config.machine.ram_size = run.ram_size;
    if (run.instruction_budget)
        config.machine.instruction_budget = *run.instruction_budget;
    if (run.time_budget_ms)
        config.machine.time_budget = std::chrono::milliseconds(*run.time_budget_ms);
    // Both outputs draw on the kept trace: the text one through hypervisor_trace(), the JSON one
    // through trace_json().
    config.keep_trace = run.trace || run.json.has_value();
    config.frames = options.frames;
    config.maxvaddr = options.maxvaddr;
    for (const std::string &name : options.bugs) {
        auto b = hv_bug_by_name(name);
        if (!b)
            throw InputError(fmt::format("--hv-bug {}: no such bug (--hv-bug list)", name));
        config.bugs.insert(*b);
    }
    // Both callbacks hold references to locals of this function, so they may only be called before
    // it returns.
    GuestRunSteps steps;
    steps.max_file_bytes = run.ram_size;
    steps.booted = [&](Machine &m, Hypervisor &hv) {
        // A hypervisor may hand the guest more frames than it has on purpose; say so and go
        // on.
        const uint64_t have = m.ram_size() / 4096;
        if (hv.frames() > have)
            fmt::print(stderr,
                       "hvsim: note: --frames {} is more than the guest's memory holds ({} frames "
                       "of 4 KiB); the run goes ahead\n",
                       hv.frames(), have);
        // The log goes out as the guest writes it, except with --trace, whose one stream in
        // program order holds the log lines where they happened.
        if (!run.trace && !run.tap) {
            m.set_log_sink([](const std::string &text) { print_log_line(stdout, text); });
            run.log_streamed = true;
        }
    };
    int status = 0;
    steps.ended = [&](Machine &m, Hypervisor &hv, const Result &r) {
        // The hypercall trace as JSON only for the JSON file: it is the largest thing built.
        nlohmann::json extra = run.json ? trace_json(hv) : nlohmann::json::object();
        extra["pass"] = Hypervisor::exit_code(r) == 0;
        nlohmann::json bugs = nlohmann::json::array();
        // Walking the table and not the option's list gives the names in the table's order, with a
        // bug named twice on the command line listed once.
        for (const HvBugInfo &b : hv_bug_table())
            if (config.bugs.count(b.bug))
                bugs.push_back(b.name);
        extra["bugs"] = bugs;
        extra["options"] = run_options_json(run, "guest");
        // Taken from the hypervisor and not from `options`, where a value the user left out is
        // empty.
        extra["options"]["frames"] = hv.frames();
        extra["options"]["maxvaddr"] = hv.maxvaddr();
        const int failed = print_result(
            run, r, stdout, extra, run.trace ? hypervisor_trace(m, hv) : std::vector<TraceLine>{});
        // A failure to print the result takes precedence over the guest's own exit code.
        status = failed ? failed : Hypervisor::exit_code(r);
    };
    run_guest_image(run.image, config, steps);
    return status;
}

} // namespace hvsim
