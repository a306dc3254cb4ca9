// The image and the paging suite as guests of the reference hypervisor: for each, one run
// without a bug and one run under each injected bug, each with its wall time, emulated
// instructions and hypercalls. Figures only, no thresholds.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "hvsim/hypervisor/hypervisor.h"

namespace {

// Times whole guest runs in this process and prints one table per image. main gathers a row from
// run_once for the bug-free run, then one for each entry of hv_bug_table, and prints only when all
// runs of that image have returned. Each run builds its own config, so no bug carries over to the
// next.
struct Figures {
    std::string name;
    hvsim::Result result;
    size_t hypercalls = 0;
    double wall_ms = 0;
};

Figures run_once(const char *image, std::string name, std::set<hvsim::HvBug> bugs) {
    hvsim::GuestConfig config;
    config.bugs = std::move(bugs);
    std::vector<hvsim::Hypercall> calls;
    const auto start = std::chrono::steady_clock::now();
    hvsim::GuestRunSteps steps;
    // The hypercall list is reached through the hypervisor passed to this callback, so it is
    // copied out here; the copy falls inside the timed span.
    steps.ended = [&](hvsim::Machine &, hvsim::Hypervisor &hv, const hvsim::Result &) {
        calls = hv.hypercalls();
    };
    hvsim::Result result = hvsim::run_guest_image(image, config, steps);
    const auto end = std::chrono::steady_clock::now();
    return {std::move(name), std::move(result), calls.size(),
            std::chrono::duration<double, std::milli>(end - start).count()};
}

} // namespace

int main() {
    const struct {
        const char *title, *path;
    } images[] = {{"build/pagepoke", PAGEPOKE_IMAGE_PATH},
                  {"build/pagepoke-suite", PAGEPOKE_BUILD_DIR "/pagepoke-suite"}};
    for (const auto &image : images) {
        std::vector<Figures> runs;
        try {
            runs.push_back(run_once(image.path, "(none)", {}));
            for (const hvsim::HvBugInfo &bug : hvsim::hv_bug_table())
                runs.push_back(run_once(image.path, std::string(bug.name), {bug.bug}));
        } catch (const std::exception &e) {
            // A throw in any run drops this image's whole table, but one already printed stays.
            std::fprintf(stderr, "hvsim_guest_run_bench: %s\n", e.what());
            return 2;
        }
        // Compares pointers, not text: image refers to the array element itself, so only the first
        // table has no blank line above it.
        std::printf("%s%s\n", image.path == images[0].path ? "" : "\n", image.title);
        std::printf("%-23s %8s %10s %10s %12s %10s  %s\n", "bug", "status", "wall ms", "run ms",
                    "instructions", "hypercalls", "end");
        for (const Figures &f : runs) {
            // A run without an exit status shows a dash, distinct from status 0.
            const std::string status =
                f.result.exit_status ? std::to_string(*f.result.exit_status) : std::string("-");
            // Result seconds become milliseconds: 0.25 prints as 250.00.
            std::printf("%-23s %8s %10.2f %10.2f %12llu %10zu  %s\n", f.name.c_str(),
                        status.c_str(), f.wall_ms, f.result.seconds * 1e3,
                        static_cast<unsigned long long>(f.result.instructions), f.hypercalls,
                        std::string(hvsim::to_string(f.result.reason)).c_str());
        }
    }
    return 0;
}
