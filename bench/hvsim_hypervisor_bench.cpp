// The reference hypervisor's costs, measured on its benchmark guest
// (tests/hvsim/guests/hv_bench_guest.S): a hypercall round trip, a shadow fill, an
// invalidation, and the instruction rate of a loop that touches a new page every iteration,
// with the guest's own paging and in the boot view (no directory installed).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "hvsim/hypervisor/hypervisor.h"

using namespace hvsim;

namespace {

const std::string guest = std::string(PAGEPOKE_BUILD_DIR) + "/tests/hvsim/guests/hv_bench_guest";

struct Boot {
    explicit Boot(uint32_t count, uint32_t paged) : machine(config()), hv(GuestConfig{}) {
        machine.load(ElfImage::load_file(guest));
        machine.boot(hv);
        machine.write_phys(*machine.symbol("x_count"), &count, 4);
        machine.write_phys(*machine.symbol("x_paged"), &paged, 4);
    }
    static Config config() {
        Config c;
        c.time_budget = std::chrono::milliseconds(120'000);
        return c;
    }
    void start(const char *label) { machine.set_reg(UC_X86_REG_EIP, *machine.symbol(label)); }
    // Runs to `label`; seconds and instructions taken.
    std::pair<double, uint64_t> to(const char *label) {
        uint64_t before = machine.result().instructions;
        auto t0 = std::chrono::steady_clock::now();
        if (!machine.run_until(label))
            throw std::runtime_error(
                fmt::format("the guest did not reach {}: {}", label, machine.result().detail));
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return {s, machine.result().instructions - before};
    }
    Machine machine;
    Hypervisor hv;
};

void hypercalls() {
    constexpr uint32_t n = 200'000;
    Boot b(n, 0);
    b.start("bench_calls");
    auto [s, insns] = b.to("calls_done");
    fmt::print("hypercall round trip (op 0):      {:8.2f} us  ({} calls, {} instructions)\n",
               s * 1e6 / n, n, insns);
}

// `resident`: the touched frames are already in host memory (the host wrote them), so that
// a fill costs the memory unit only, not also the host's first touch of the frame.
void touch(bool paged, bool resident = false) {
    constexpr uint32_t passes = 64, pages = 4096;
    Boot b(passes, paged);
    b.start("bench_touch");
    b.to("touch_start");
    const char *view = paged ? "guest paging" : "boot view   ";
    if (resident) {
        std::memset(b.machine.ram() + 0x01000000, 0, pages * 4096ull);
        auto [s, i] = b.to("touched");
        fmt::print("{}: shadow fill of frames already resident in host memory {:6.2f} us\n", view,
                   s * 1e6 / pages);
        (void)i;
        return;
    }
    auto [fill_s, fill_i] = b.to("touched");
    uint64_t fills = b.hv.shadow_fills();
    auto [hit_s, hit_i] = b.to("retouched");
    auto [inv_s, inv_i] = b.to("invalidated");
    auto [refill_s, refill_i] = b.to("refilled");
    fmt::print("{}: new page every iteration {:7.2f} M instructions/s, {:6.2f} us a shadow "
               "fill ({} fills)\n",
               view, fill_i / fill_s / 1e6, fill_s * 1e6 / pages, fills);
    fmt::print("{}: pages already filled      {:7.2f} M instructions/s ({} passes)\n", view,
               hit_i / hit_s / 1e6, passes);
    fmt::print("{}: invalidation              {:7.2f} us each ({} pages)\n", view,
               inv_s * 1e6 / pages, pages);
    fmt::print("{}: refill after invalidation {:7.2f} us a page\n", view, refill_s * 1e6 / pages);
    (void)inv_i;
    (void)refill_i;
}

} // namespace

int main() {
    try {
        hypercalls();
        touch(true);
        touch(false);
        touch(true, true);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "hvsim_hypervisor_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
