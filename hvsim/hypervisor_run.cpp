// Running a guest to its verdict: the library entry point and the hvsim program's guest boot.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "hvsim/hypervisor.h"
#include "kernel/payload/status.h"

namespace hvsim {

namespace {

// The lookup gives null for a status it does not know, and the fallback text then stands in the
// verdict.
std::string_view status_meaning(int32_t status) {
    const pagepoke_status_info *info = pagepoke_status_lookup(status);
    return info ? info->meaning : "not a status of the paging test";
}

// Builds the hypercall part of the JSON result: the recorded calls in order, the totals by name
// and the number dropped. A call without a result gets null, so the records share the same keys.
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
    nlohmann::json per_op = nlohmann::json::object();
    for (auto [op, n] : hv.hypercall_counts())
        per_op[hypercall_name(op)] = n;
    // The key appears only when there were such calls.
    if (hv.other_hypercalls())
        per_op["other"] = hv.other_hypercalls();
    return {{"hypercalls", trace},
            {"hypercall_counts", per_op},
            {"hypercalls_dropped", hv.hypercalls_dropped()}};
}

// With arguments 0x1000 and 0x3 and a result of 0, the part after the name reads "(0x1000, 0x3) =
// 0". A call that has no result ends at the bracket.
std::string hypercall_line(const Hypercall &h) {
    std::string args;
    for (uint32_t a : h.args)
        args += fmt::format("{}0x{:x}", args.empty() ? "" : ", ", a);
    std::string line = fmt::format("hypercall {}({})", hypercall_name(h.op), args);
    if (h.result)
        line += fmt::format(" = {}", *h.result);
    if (h.from_user)
        line += " from the user context";
    return line;
}

std::string delivery_line(const Machine &m, const DeliveredEvent &e) {
    std::string what = fmt::format("vector {}", e.vector);
    // Tests whether there is an error code, not its value, so a code of 0 is still printed. CR2 is
    // added for vector 14 alone, the page fault, as in "vector 14 (error code 0x7, CR2
    // 0x00400000)".
    if (e.error_code)
        what += fmt::format(" (error code 0x{:x}{})", *e.error_code,
                            e.vector == 14 ? fmt::format(", CR2 0x{:08x}", e.cr2) : "");
    return fmt::format("delivered {} at {}{} to {}", what, m.describe(e.eip),
                       e.from_user ? " in the user context" : "", m.describe(e.handler));
}

} // namespace

// Merges two lists, each already in order, into one. The position of an event among the calls
// comes from hypercalls_before, the number of calls made ahead of it.
std::vector<TraceLine> hypervisor_trace(const Machine &m, const Hypervisor &hv) {
    std::vector<TraceLine> lines;
    const auto &calls = hv.hypercalls();
    const auto &events = hv.delivered();
    size_t c = 0, e = 0;
    while (c < calls.size() || e < events.size()) {
        // An event with hypercalls_before 2 goes out once calls 0 and 1 have, ahead of call 2.
        // When the calls run out, the remaining events follow whatever their count says, which
        // also keeps calls[c] within bounds.
        if (e < events.size() && (c == calls.size() || events[e].hypercalls_before <= c)) {
            lines.push_back(
                {events[e].ports_before, events[e].sim_ops_before, delivery_line(m, events[e])});
            ++e;
        } else {
            lines.push_back(
                {calls[c].ports_before, calls[c].sim_ops_before, hypercall_line(calls[c])});
            ++c;
        }
    }
    return lines;
}

// A guest exit that carries no status falls through to the last line and counts as not having
// exited.
std::string Hypervisor::verdict(const Result &r) {
    if (r.reason == EndReason::guest_exit && r.exit_status) {
        const int32_t s = *r.exit_status;
        if (s == PAGEPOKE_STATUS_PASS)
            return "guest exited with status 1 (pass)";
        return fmt::format("guest exited with status {} (fail: {})", s, status_meaning(s));
    }
    return fmt::format("guest did not exit (fail: {}: {})", to_string(r.reason), r.detail);
}

// An empty exit_status compares unequal to the pass status, so an exit without one gives 1.
int Hypervisor::exit_code(const Result &r) {
    return r.reason == EndReason::guest_exit && r.exit_status == PAGEPOKE_STATUS_PASS ? 0 : 1;
}

// The note is appended after the verdict is written and changes the text only; exit_code() works
// from the reason and status.
void Hypervisor::on_end(Machine &, Result &r) {
    r.summary = verdict(r);
    // The guest was right to fault where ECX told it its addresses end; the verdict says so,
    // or a reader takes the status at its usual meaning.
    if (fault_above_maxvaddr_)
        r.summary += fmt::format("; the fault at 0x{:08x}: the window lies above the highest "
                                 "guest virtual address 0x{:08x} handed over in ECX",
                                 *fault_above_maxvaddr_, maxvaddr_);
}

// The machine is declared before the hypervisor and so outlives it. The calls are copied out only
// after the run returns, so an exception leaves the caller's vector untouched; a null pointer
// means they are not wanted.
Result run_guest_image(const std::string &path, const GuestConfig &config,
                       std::vector<Hypercall> *hypercalls) {
    Machine m(config.machine);
    m.load(ElfImage::load_file(path));
    Hypervisor hv(config);
    m.boot(hv);
    Result r = m.run();
    if (hypercalls)
        *hypercalls = hv.hypercalls();
    return r;
}

// The parser writes into options by reference, so it must outlive the parse.
void add_guest_options(CLI::App &app, GuestOptions &options) {
    app.add_option("--frames", options.frames,
                   "Guest boot: the frame count handed over in EBX (default: memory / 4K)");
    app.add_option("--maxvaddr", options.maxvaddr,
                   "Guest boot: the highest guest virtual address handed over in ECX, "
                   "0xFFFFFF to 0xFBFFFFFF (default 0xFBFFFFFF)");
    // One value per flag keeps the option from swallowing a following image path; several names
    // are joined by commas or the flag is repeated. Names other than 'list' are not checked here
    // but in run_guest().
    app.add_option("--hv-bug", options.bugs,
                   "Guest boot: inject hypervisor bugs NAME[,NAME...] (repeatable); 'list' "
                   "prints them")
        ->allow_extra_args(false)
        ->delimiter(',')
        ->each([](const std::string &name) {
            if (name != "list")
                return;
            for (const HvBugInfo &b : hv_bug_table())
                fmt::print("{:<17} {}\n{:<17} expected: {}\n", b.name, b.effect, "", b.expected);
            // Leaves the parse by exception, so no guest is started after the list is printed.
            throw CLI::Success();
        });
}

int run_guest(const RunOptions &options_given, const GuestOptions &options) {
    // A copy, because log_streamed is set on it further down.
    RunOptions run = options_given;
    GuestConfig config;
    config.machine.ram_size = run.ram_size;
    // Budgets not given keep the defaults of the machine's configuration.
    if (run.instruction_budget)
        config.machine.instruction_budget = *run.instruction_budget;
    if (run.time_budget_ms)
        config.machine.time_budget = std::chrono::milliseconds(*run.time_budget_ms);
    // Both outputs are built from the recorded calls after the run, so recording has to be chosen
    // before it starts.
    config.keep_trace = run.trace || run.json.has_value();
    config.frames = options.frames;
    config.maxvaddr = options.maxvaddr;
    for (const std::string &name : options.bugs) {
        // An unknown name stops here, before a machine is built.
        auto b = hv_bug_by_name(name);
        if (!b)
            throw InputError(fmt::format("--hv-bug {}: no such bug (--hv-bug list)", name));
        config.bugs.insert(*b);
    }
    Machine m(config.machine);
    m.load(ElfImage::load_file(run.image, run.ram_size));
    Hypervisor hv(config);
    m.boot(hv);
    // A hypervisor may hand the guest more frames than it has on purpose; say so and go on.
    const uint64_t have = m.ram_size() / 4096;
    // With 16 MiB of memory there are 4096 frames, so a count of 5000 prints the note and 4096
    // does not.
    if (hv.frames() > have)
        fmt::print(stderr,
                   "hvsim: note: --frames {} is more than the guest's memory holds ({} frames of "
                   "4 KiB); the run goes ahead\n",
                   hv.frames(), have);
    // The log goes out as the guest writes it, except with --trace, whose one stream in
    // program order holds the log lines where they happened.
    if (!run.trace) {
        // Must be in place before run(), or the first lines would miss it.
        m.set_log_sink([](const std::string &text) { print_log_line(stdout, text); });
        run.log_streamed = true;
    }
    Result r = m.run();
    // The hypercall trace as JSON only for the JSON file: it is the largest thing built.
    nlohmann::json extra = run.json ? trace_json(hv) : nlohmann::json::object();
    extra["pass"] = Hypervisor::exit_code(r) == 0;
    // Goes through the table, not the options, so the names come out in table order and once each,
    // however often they were given.
    nlohmann::json bugs = nlohmann::json::array();
    for (const HvBugInfo &b : hv_bug_table())
        if (config.bugs.count(b.bug))
            bugs.push_back(b.name);
    extra["bugs"] = bugs;
    extra["options"] = run_options_json(run, "guest");
    // Taken from the hypervisor, so the file shows the values in force even where the options were
    // left at their defaults.
    extra["options"]["frames"] = hv.frames();
    extra["options"]["maxvaddr"] = hv.maxvaddr();
    // A failure to print the result takes precedence over the guest's own exit code.
    if (int failed = print_result(run, r, stdout, extra,
                                  run.trace ? hypervisor_trace(m, hv) : std::vector<TraceLine>{}))
        return failed;
    return Hypervisor::exit_code(r);
}

} // namespace hvsim
