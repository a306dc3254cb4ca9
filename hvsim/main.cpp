// hvsim [--host] IMAGE [options]: boots IMAGE on the reference machine, as a guest of the
// reference hypervisor (the default) or from the Multiboot loader (--host), and prints the
// simulation log and one summary line. Exit status: 0 the run ended as it should, 1 it
// ended otherwise, 2 usage or load error.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "hvsim/hypervisor.h"
#include "hvsim/machine.h"
#include "hvsim/multiboot_platform.h"
#include "hvsim/report.h"

namespace {

using namespace hvsim;

// "32M", "65536K", "1G", "1048576": bytes with an optional binary suffix.
std::optional<uint64_t> parse_size(const std::string &text) {
    // The whole text has to be a number and a known suffix: "32M" gives 32 << 20 = 33554432, and
    // "64kib" works since case is folded. The range and the 4K multiple that the help text names
    // are not tested here.
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no sign and no leading space for an unsigned value, so "-1" and " 32M" fail
    // here, as do an empty text and a number above 64 bits.
    if (ec != std::errc() || end == text.data())
        return std::nullopt;
    std::string suffix(end, text.data() + text.size());
    // toupper is undefined for a negative char, hence the cast to unsigned char first.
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
    // Tested before shifting, because the shift would silently drop the high bits. With G the
    // largest value that passes is 2^34 - 1; with no suffix the shift is 0 and every value passes.
    if (value > (UINT64_MAX >> shift))
        return std::nullopt;
    return value << shift;
}

// Load and header errors leave as exceptions, which main turns into an exit status; the status
// returned here is for a run that took place.
int run_host(const RunOptions &options) {
    Config config;
    config.ram_size = options.ram_size;
    Machine machine(config);
    machine.load(ElfImage::load_file(options.image));
    // The file is read again as raw bytes, since the Multiboot header is looked for in the file
    // itself and not in the parsed ELF image. This comes before boot, so an image without one
    // never runs.
    require_multiboot_header(read_input_file(options.image, "image"), options.image);
    MultibootOptions mb;
    mb.cmdline = options.cmdline;
    for (const std::string &arg : options.modules)
        mb.modules.push_back(module_from_argument(arg));
    // The options are moved into the platform, so mb must be complete by now and is not used
    // again.
    MultibootPlatform platform(std::move(mb));
    machine.boot(platform);
    Result r = machine.run();
    // The serial text is printed before the log, with a newline added if it lacks one so that the
    // log starts on its own line. The empty test also guards text.back().
    if (options.serial && !platform.serial().empty()) {
        const std::string &text = platform.serial();
        fmt::print("{}{}", text, text.back() == '\n' ? "" : "\n");
    }
    // A failure to deliver the result outranks the run's own outcome: the status is 2 even if the
    // kernel ended well.
    if (!print_result(options, r, stdout))
        return 2;
    return host_exit_status(r);
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"hvsim: the reference machine. Boots IMAGE as a guest of the reference "
                 "hypervisor, or with --host from a Multiboot loader, prints the simulation "
                 "log one line per entry and a summary line.\nExit status: 0 the run ended "
                 "as it should (guest: the verdict; host: spinning or halted), 1 it ended "
                 "otherwise, 2 usage or load error.",
                 "hvsim"};
    RunOptions options;
    bool host = false;
    // Kept as text so that the default goes through parse_size just like a value from the command
    // line.
    std::string mem = "32M";
    app.add_flag("--host", host, "Boot from the Multiboot loader instead of the hypervisor");
    app.add_option("IMAGE", options.image, "The 32-bit i386 ELF executable to boot")->required();
    app.add_option("--mem", mem,
                   "Guest memory: bytes or with a K/M/G suffix, 1M to 3G, "
                   "a multiple of 4K (default 32M)");
    app.add_option("--cmdline", options.cmdline, "Multiboot command line (host boot)")->expected(1);
    // A vector option would otherwise go on taking arguments, and "--module FILE IMAGE" would
    // swallow IMAGE as a second module.
    app.add_option("--module", options.modules,
                   "Multiboot module FILE[=STRING]: FILE's bytes, STRING as its name (default "
                   "FILE); may be repeated (host boot)")
        ->allow_extra_args(false);
    app.add_flag("--screen", options.screen, "Print the final 80x25 text screen");
    app.add_flag("--serial", options.serial,
                 "Print what the kernel wrote to COM1 and port 0xE9, before the log (host boot)");
    app.add_option("--json", options.json, "Write the whole result as JSON to FILE")->expected(1);
    app.add_flag("--trace", options.trace,
                 "Also print one trace in program order: every port access, simulator "
                 "operation (with the text it read) and, in a guest boot, every hypercall and "
                 "delivered exception");
    GuestOptions guest;
    // Registered before the parse, which fills guest through these bindings.
    add_guest_options(app, guest);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 throws for --help too, with exit code 0. app.exit prints the help or the error,
        // and every nonzero code of the library becomes 2, this program's status for a usage
        // error.
        return app.exit(e) == 0 ? 0 : 2;
    }
    auto size = parse_size(mem);
    if (!size) {
        fmt::print(stderr, "hvsim: --mem {}: not a size\n", mem);
        return 2;
    }
    options.ram_size = *size;
    // Options of the other kind of boot are refused, not ignored, and before any file is read.
    if (!host && (options.cmdline || !options.modules.empty())) {
        fmt::print(stderr, "hvsim: --cmdline and --module need --host\n");
        return 2;
    }
    if (host && (guest.frames || guest.maxvaddr || !guest.bugs.empty())) {
        fmt::print(stderr, "hvsim: --frames, --maxvaddr and --hv-bug are for a guest boot, not "
                           "with --host\n");
        return 2;
    }
    try {
        // Handlers are tried in order, so the one for LoadError stands before the general one: a
        // bad input gives 2, any other standard exception gives 1.
        return host ? run_host(options) : run_guest(options, guest);
    } catch (const LoadError &e) {
        fmt::print(stderr, "hvsim: {}\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        fmt::print(stderr, "hvsim: internal error: {}\n", e.what());
        return 1;
    }
}
