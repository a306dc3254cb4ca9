// The strict TLB's cost on the reference PC: hvkernel with the image, and with the paging
// suite, as its module on `hvsim --host --tlb engine` and `--tlb strict`, process start to
// exit, median of several runs taken in turns; each figure, the ratio, and the ratio over
// both images together. Then one run each of the hostile guest's 100,000 round trips between
// hvkernel's two guest contexts (each a CR3 load), the strict TLB's worst case. Figures only,
// no thresholds.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "process_timing.h"

namespace {

using bench::median;
using bench::wall;

constexpr int runs = 9;

std::vector<std::string> stack(const std::string &tlb, const std::string &module,
                               const std::vector<std::string> &more = {}) {
    std::vector<std::string> args = {PAGEPOKE_BUILD_DIR "/hvsim",    "--host",   "--tlb", tlb,
                                     PAGEPOKE_BUILD_DIR "/hvkernel", "--module", module};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

} // namespace

int main() {
    const std::string images[] = {PAGEPOKE_IMAGE_PATH, PAGEPOKE_BUILD_DIR "/pagepoke-suite"};
    const char *names[] = {"the image", "the paging suite"};
    fmt::print("hvkernel on hvsim --host, process start to exit (median of {} in turns)\n", runs);
    fmt::print("  {:<18} {:>10} {:>10} {:>7}\n", "module", "engine", "strict", "ratio");
    double engine_total = 0, strict_total = 0;
    for (int i = 0; i < 2; ++i) {
        std::vector<double> engine, strict;
        for (int r = 0; r < runs; ++r) {
            engine.push_back(wall(stack("engine", images[i])));
            strict.push_back(wall(stack("strict", images[i])));
        }
        const double e = median(engine), s = median(strict);
        engine_total += e, strict_total += s;
        fmt::print("  {:<18} {:>7.1f} ms {:>7.1f} ms {:>6.2f}x\n", names[i], e * 1e3, s * 1e3,
                   s / e);
    }
    fmt::print("  {:<18} {:>7.1f} ms {:>7.1f} ms {:>6.2f}x\n", "both", engine_total * 1e3,
               strict_total * 1e3, strict_total / engine_total);

    const std::string hostile = PAGEPOKE_BUILD_DIR "/tests/hvsim/guests/hostile_guest";
    const std::vector<std::string> round_trips = {"--cmdline", "frames=19", "--time-budget", "120"};
    const double e = wall(stack("engine", hostile, round_trips)),
                 s = wall(stack("strict", hostile, round_trips));
    fmt::print("100,000 round trips between hvkernel's guest contexts (one run each)\n");
    fmt::print("  {:<18} {:>7.2f} s  {:>7.2f} s  {:>6.2f}x\n", "round trips", e, s, s / e);
    return 0;
}
