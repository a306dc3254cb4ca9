// hvsim [--host] IMAGE [options]: boots IMAGE on the reference machine, as a guest of the
// reference hypervisor (the default) or from the Multiboot loader (--host), and prints the
// simulation log and one final line, the judge's verdict for a run of the image
// (hvsim/result/verdict.h). Exit status: 0 a pass (a host boot that runs no image: it spins or
// halts), 1 any other ending, 2 usage or input error.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "hvsim/engine/machine.h"
#include "hvsim/hypervisor/hypervisor.h"
#include "hvsim/pc/multiboot_platform.h"
#include "hvsim/program/guest_command.h"
#include "hvsim/program/matrix.h"
#include "hvsim/result/report.h"
#include "hvsim/result/verdict.h"
#include "hvsim/result/version.h"

namespace {

using namespace hvsim;

// "32M", "65536K", "1G", "1048576": bytes with an optional binary suffix.
std::optional<uint64_t> parse_size(const std::string &text) {
    // from_chars takes neither a leading space nor a sign for an unsigned value, and it reports a
    // number beyond 64 bits as an error. On success end marks where the suffix begins: "32M"
    // leaves 32 in value and end at the "M".
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data())
        return std::nullopt;
    std::string suffix(end, text.data() + text.size());
    // Upper case makes "32m", "32M" and "32mib" mean the same. toupper is undefined for a negative
    // char, hence the cast to unsigned char.
    for (char &c : suffix)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    unsigned shift = 0;
    if (suffix == "K" || suffix == "KIB")
        shift = 10;
    else if (suffix == "M" || suffix == "MIB")
        shift = 20;
    else if (suffix == "G" || suffix == "GIB")
        shift = 30;
    else if (!suffix.empty())
        return std::nullopt;
    // Tested before the shift, which would drop high bits without a sign of it. With G the largest
    // number that passes is 2^34 - 1; 32 with M passes and gives 32 << 20 = 33554432 bytes.
    if (value > (UINT64_MAX >> shift))
        return std::nullopt;
    return value << shift;
}

// "10", "2.5s", "500ms", "2min": a wall time, in milliseconds (seconds without a unit).
std::optional<uint64_t> parse_duration_ms(const std::string &text) {
    // The fraction is kept as a whole number over a power of ten, so no floating point is
    // involved: ".5" becomes 5 over 10, ".25" becomes 25 over 100.
    uint64_t whole = 0, fraction = 0, scale = 1;
    const char *p = text.data(), *end = text.data() + text.size();
    auto [after, ec] = std::from_chars(p, end, whole);
    if (ec != std::errc() || after == p)
        return std::nullopt;
    p = after;
    if (p < end && *p == '.') {
        ++p;
        // At most six digits are taken, which keeps fraction * ms_per_unit below 60 billion. A
        // seventh digit is left in front of the unit, which then matches none, and the text is
        // refused.
        while (p < end && std::isdigit(static_cast<unsigned char>(*p)) && scale < 1000000) {
            fraction = fraction * 10 + uint64_t(*p++ - '0');
            scale *= 10;
        }
    }
    std::string unit(p, end);
    // Zero stands for an unknown unit. The comparison is exact, so unlike the size suffixes "S" or
    // "MS" is refused.
    uint64_t ms_per_unit = unit.empty() || unit == "s" ? 1000
                           : unit == "ms"              ? 1
                           : unit == "min"             ? 60000
                                                       : 0;
    // Halving the limit leaves room for the fraction's share, which is less than one unit, so the
    // sum below cannot overflow.
    if (ms_per_unit == 0 || whole > UINT64_MAX / ms_per_unit / 2)
        return std::nullopt;
    // "2.5s" gives 2 * 1000 + 5 * 1000 / 10 = 2500. The division rounds down, so "0.5ms" gives 0,
    // which main refuses just as it refuses a plain 0.
    return whole * ms_per_unit + fraction * ms_per_unit / scale;
}

// Whether the result file can be written, found out before the run without leaving a file
// behind that was not there.
bool writable(const std::string &path) {
    // Mode "r+" needs write access but neither creates nor truncates, so an existing file keeps
    // its content through the test.
    if (std::FILE *f = std::fopen(path.c_str(), "r+")) {
        std::fclose(f);
        return true;
    }
    // Only a missing file is worth trying to create. For other failures, such as a directory or a
    // denied permission, errno still holds the reason that main prints.
    if (errno != ENOENT)
        return false;
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    std::fclose(f);
    std::remove(path.c_str());
    return true;
}

// Sets up the machine and the Multiboot platform from the options, runs the image and turns the
// result into an exit status. It works on a copy of the options because it fills in ran and
// log_streamed on the way, which run_options_json and print_result then receive. An InputError
// raised in here is left to main, which prints it and returns 2.
int run_host(const RunOptions &options_given) {
    RunOptions options = options_given;
    Config config;
    config.ram_size = options.ram_size;
    // A budget that was not given leaves the value Config starts with.
    if (options.instruction_budget)
        config.instruction_budget = *options.instruction_budget;
    if (options.time_budget_ms)
        config.time_budget = std::chrono::milliseconds(*options.time_budget_ms);
    Machine machine(config);
    machine.load(ElfImage::load_file(options.image, options.ram_size));
    require_multiboot_header(read_input_file(options.image, "image"), options.image);
    MultibootOptions mb;
    mb.cmdline = options.cmdline;
    mb.processors = options.processors;
    for (const std::string &arg : options.modules)
        mb.modules.push_back(module_from_argument(arg, options.ram_size));
    // The search needs the complete module list, so it comes after the loop.
    mb.image_module = find_image_module(mb.modules);
    mb.strict_tlb = options.tlb == "strict";
    // ran names the file the report is about: the booted file itself, unless one of the modules is
    // the image. To learn which one, each module is put alone through the same search that filled
    // image_module, and the first hit is taken.
    options.ran = options.image;
    if (mb.image_module)
        for (const ModuleFile &m : mb.modules)
            if (find_image_module({m})) {
                options.ran = m.path; // the module that is the image
                break;
            }
    // mb is moved from here on, so whatever is read out of it, such as the path for ran, has to be
    // read above.
    MultibootPlatform platform(std::move(mb));
    // --serial: each line as the kernel completes it, flushed at once, so that a run stopped
    // from outside still shows what came. A line that reads like a verdict is marked as the
    // log's are: the final line stays the only one.
    auto serial_out = [](std::string_view text) {
        if (verdict_shaped(text))
            std::fwrite(log_prefix.data(), 1, log_prefix.size(), stdout);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
    if (options.serial)
        platform.set_serial_sink(serial_out);
    machine.boot(platform);
    // The log goes out as the kernel writes it, except with --trace, whose one stream in
    // program order holds the log lines where they happened.
    if (!options.trace && !options.tap) {
        machine.set_log_sink([](const std::string &text) { print_log_line(stdout, text); });
        options.log_streamed = true;
    }
    Result r = machine.run();
    // A last line that the kernel never ended with a newline has not gone through the sink. It is
    // printed now, with the newline added, so that the output after it starts on a line of its
    // own.
    if (options.serial && !platform.serial_unsent().empty())
        serial_out(std::string(platform.serial_unsent()) + '\n');
    const int status = host_exit_status(r, &platform);
    // With a verdict, its pass decides; a run without one passes when the exit status is 0. The
    // bug list is empty because main refuses --hv-bug together with --host.
    const nlohmann::json extra = {{"pass", r.verdict ? r.verdict->pass : status == 0},
                                  {"bugs", nlohmann::json::array()},
                                  {"options", run_options_json(options, "host")}};
    // A nonzero return from print_result takes the place of the run's own status.
    if (int failed = print_result(options, r, stdout, extra))
        return failed;
    return status;
}

} // namespace

// Picks the mode, then parses, checks and runs. The matrix and verdict forms are recognised by
// hand and get the remaining words, before the parser for a single run is built. For a single run,
// the checks on the parsed options each print one message and return 2 before anything boots; what
// they let through goes to run_host or run_guest.
int main(int argc, char **argv) {
    // `hvsim matrix IMAGE ...` or `hvsim ... --matrix ...`: the bug matrix
    // (hvsim/program/matrix.h).
    std::vector<std::string> args(argv + 1, argv + argc);
    // The word counts only in first place; the flag is looked for among all the arguments.
    const bool matrix_word = !args.empty() && args[0] == "matrix";
    const auto matrix_flag = std::find(args.begin(), args.end(), "--matrix");
    if (matrix_word || matrix_flag != args.end()) {
        // The selecting word has to go, since matrix_main's own parser knows only IMAGE, --junit
        // and --tap.
        args.erase(matrix_word ? args.begin() : matrix_flag);
        try {
            return matrix_main(args);
        } catch (const std::exception &e) {
            fmt::print(stderr, "hvsim: internal error: {}\n", e.what());
            return 1;
        }
    }
    // `hvsim verdict IMAGE --result FILE`: the judge for another road (hvsim/result/verdict.h).
    if (!args.empty() && args[0] == "verdict") {
        args.erase(args.begin());
        try {
            return verdict_main(args);
        } catch (const std::exception &e) {
            fmt::print(stderr, "hvsim: internal error: {}\n", e.what());
            return 1;
        }
    }
    CLI::App app{"hvsim: the reference machine. Boots IMAGE as a guest of the reference "
                 "hypervisor, or with --host from a Multiboot loader, prints the simulation "
                 "log one line per entry and a final line: the verdict, for a run of the image "
                 "(as a guest, or as a module of a hypervisor kernel that --host boots).\nExit "
                 "status: 0 a pass (a host boot that runs no image: it spins or halts; after "
                 "a write to the debug-exit port 0xF4, QEMU's status), 1 any other ending, 2 "
                 "usage or input error.\n'hvsim matrix IMAGE' (or --matrix) runs the passing "
                 "boot and every injected bug as one table: see 'hvsim matrix --help'. 'hvsim "
                 "verdict IMAGE --result FILE' words the verdict of a run another road made: "
                 "see 'hvsim verdict --help'.",
                 "hvsim"};
    app.set_version_flag("--version", std::string("hvsim ") + version);
    RunOptions options;
    bool host = false;
    // Kept as optional text because the default depends on --host, which is known only once the
    // whole command line has been parsed.
    std::optional<std::string> mem;
    app.add_flag("--host", host, "Boot from the Multiboot loader instead of the hypervisor");
    app.add_option("IMAGE", options.image, "The 32-bit i386 ELF executable to boot")->required();
    app.add_option("--mem", mem,
                   "Guest memory: bytes or with a K/M/G suffix, 1M to 3G, "
                   "a multiple of 4K (default 32M; with --host 128M, as QEMU's)");
    app.add_option("--cmdline", options.cmdline, "Multiboot command line (host boot)")->expected(1);
    app.add_option("--module", options.modules,
                   "Multiboot module FILE[=STRING]: FILE's bytes, STRING as its name (default "
                   "FILE); may be repeated (host boot)")
        ->allow_extra_args(false);
    // Optional, so that an explicit "engine" can be told from no --tlb at all: the check further
    // down refuses either value without --host.
    std::optional<std::string> tlb;
    app.add_option("--tlb", tlb,
                   "The PC's TLB (host boot): 'strict' keeps every translation the processor "
                   "used, per page and privilege, until INVLPG of its page, a CR3 load (global "
                   "pages stay under CR4.PGE), a change of CR0.PG/WP or CR4.PSE/PGE, or a task "
                   "switch, so that a missing invalidation fails on every run; 'engine' is the "
                   "engine's own TLB, which forgets translations by chance (default engine)")
        ->check(CLI::IsMember({"strict", "engine"}));
    std::optional<std::string> smp;
    app.add_option("--smp", smp,
                   "Processors of the PC, as QEMU's -smp N: 1 to 255 (default 1; host boot)")
        ->expected(1);
    app.add_flag("--screen", options.screen, "Print the final 80x25 text screen");
    app.add_flag(
        "--serial", options.serial,
        "Print what the kernel writes to COM1 and port 0xE9, each line as it arrives (host "
        "boot)");
    app.add_option("--json", options.json, "Write the whole result as JSON to FILE")->expected(1);
    app.add_flag("--tap", options.tap,
                 "Print the run as TAP: one test case per check line of the log ('ok N', 'not "
                 "ok N'), or one for the verdict of a run without checks; the other log lines "
                 "as comments, the verdict line last");
    app.add_option("--junit", options.junit, "Also write the run's test cases as JUnit XML to FILE")
        ->expected(1);
    std::optional<std::string> time_budget;
    app.add_option("--time-budget", time_budget,
                   "Wall time the run may take: seconds, or with a unit ms, s or min "
                   "(default 10s)")
        ->expected(1);
    app.add_option_function<std::string>(
           "--instruction-budget",
           [&options](const std::string &text) {
               // The whole text must be consumed: "1e6" stops at the "e" and is refused, not read
               // as 1. ValidationError is a ParseError, so it reaches the handler below and ends
               // with status 2.
               uint64_t n = 0;
               auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
               if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n == 0)
                   throw CLI::ValidationError(
                       fmt::format("--instruction-budget {}: not an instruction count (a whole "
                                   "number above 0, in decimal)",
                                   text));
               options.instruction_budget = n;
           },
           "Instructions the run may execute (default: no limit)")
        ->expected(1);
    app.add_flag("--trace", options.trace,
                 "Also print one trace in program order: every port access, simulator "
                 "operation (with the text it read) and, in a guest boot, every hypercall and "
                 "delivered exception");
    GuestOptions guest;
    add_guest_options(app, guest);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        // CLI11 reports --help and --version by throwing, and exit prints the text and returns 0.
        // Success derives from ParseError, so its handler must stand before that one.
        return app.exit(e);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Line breaks in the parser's message become spaces, which keeps the error on one line.
        std::string what = e.what();
        for (char &c : what)
            if (c == '\n')
                c = ' ';
        fmt::print(stderr, "hvsim: {} (hvsim --help lists the options)\n", what);
        return 2;
    }
    if (time_budget) {
        options.time_budget_ms = parse_duration_ms(*time_budget);
        if (!options.time_budget_ms || *options.time_budget_ms == 0) {
            fmt::print(stderr,
                       "hvsim: --time-budget {}: not a wall time (a number above 0 of seconds, "
                       "or with a unit ms, s or min: 10, 2.5s, 500ms, 2min)\n",
                       *time_budget);
            return 2;
        }
    }
    // The default goes through the same parser as the user's text. Both defaults parse, so a
    // failure means that --mem was given and *mem below holds a value.
    auto size = parse_size(mem.value_or(host ? "128M" : "32M"));
    if (!size) {
        fmt::print(stderr, "hvsim: --mem {}: not a size\n", *mem);
        return 2;
    }
    options.ram_size = *size;
    if (!host && (options.cmdline || !options.modules.empty())) {
        fmt::print(stderr, "hvsim: --cmdline and --module need --host\n");
        return 2;
    }
    if (smp) {
        unsigned n = 0;
        // An unsigned target refuses "-1", and comparing end with the end of the text refuses "2x"
        // and "1.5".
        auto [end, ec] = std::from_chars(smp->data(), smp->data() + smp->size(), n);
        if (ec != std::errc() || end != smp->data() + smp->size() || n < 1 ||
            n > Processors::most) {
            fmt::print(stderr,
                       "hvsim: --smp {}: not a processor count (a whole number from 1 to {}, "
                       "in decimal)\n",
                       *smp, Processors::most);
            return 2;
        }
        if (!host) {
            fmt::print(stderr, "hvsim: --smp needs --host (the built-in hypervisor runs one "
                               "processor)\n");
            return 2;
        }
        options.processors = n;
    }
    // run_host receives only the RunOptions, so these settings would have no effect there; they
    // are refused instead.
    if (host && (guest.frames || guest.maxvaddr || !guest.bugs.empty())) {
        fmt::print(stderr, "hvsim: --frames, --maxvaddr and --hv-bug are for a guest boot, not "
                           "with --host\n");
        return 2;
    }
    if (tlb && !host) {
        fmt::print(stderr, "hvsim: --tlb is for a host boot (--host): the built-in hypervisor "
                           "has a TLB of its own\n");
        return 2;
    }
    if (tlb)
        options.tlb = *tlb;
    // Tested on the final values, after both --tlb and --smp have been stored, so the order of the
    // options on the command line does not matter.
    if (options.tlb == "strict" && options.processors > 1) {
        fmt::print(stderr, "hvsim: --tlb strict keeps one processor's TLB: it takes --smp 1 "
                           "only\n");
        return 2;
    }
    // Tried before the boot, so that a bad path does not cost a finished run. The failed fopen in
    // writable is its last call, which leaves errno intact for the message.
    if (options.junit && !writable(*options.junit)) {
        fmt::print(stderr, "hvsim: --junit {}: cannot be written ({})\n", *options.junit,
                   std::strerror(errno));
        return 2;
    }
    if (options.trace && options.tap) {
        fmt::print(stderr, "hvsim: --tap and --trace are two forms of the output: give one\n");
        return 2;
    }
    if (options.json && !writable(*options.json)) {
        fmt::print(stderr, "hvsim: --json {}: cannot be written ({})\n", *options.json,
                   std::strerror(errno));
        return 2;
    }
    // bad_alloc is caught ahead of its base std::exception and reported with fputs, which has
    // nothing to format. Bad input ends with 2, a failure inside the program with 1.
    try {
        return host ? run_host(options) : run_guest(options, guest);
    } catch (const InputError &e) {
        fmt::print(stderr, "hvsim: {}\n", e.what());
        return 2;
    } catch (const std::bad_alloc &) {
        std::fputs("hvsim: internal error: out of host memory\n", stderr);
        return 1;
    } catch (const std::exception &e) {
        fmt::print(stderr, "hvsim: internal error: {}\n", e.what());
        return 1;
    }
}
