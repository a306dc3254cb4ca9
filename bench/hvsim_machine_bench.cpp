// The machine's speed, printed as figures: instructions per second on a loop that reads and
// writes memory, on the machine (with its block hook) and on Unicorn with no hooks, with an
// empty block hook and counting with its own instruction count; the cost of a marker call
// among 65,536 sites and at one site, and of an RDTSC; the wall time from process start to
// the end of a host boot, for the hvsim program over a small test guest and over the image;
// and the image's guest run under the reference hypervisor against its host boot.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "hvsim/engine/machine.h"
#include "hvsim/pc/multiboot_platform.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t code_at = 0x300000;
constexpr uint32_t iterations = 20'000'000;

// mov ecx, N; mov esi, 0x200000
// loop: mov eax, [esi]; add eax, ecx; mov [esi], eax; add esi, 4; and esi, 0x2FFFFC;
//       dec ecx; jnz loop
// hlt
std::vector<uint8_t> loop_code() {
    std::vector<uint8_t> c = {0xB9};
    for (int i = 0; i < 4; ++i)
        c.push_back(uint8_t(iterations >> (8 * i)));
    const uint8_t rest[] = {0xBE, 0x00, 0x00, 0x20, 0x00, 0x8B, 0x06, 0x01, 0xC8, 0x89, 0x06, 0x83,
                            0xC6, 0x04, 0x81, 0xE6, 0xFC, 0xFF, 0x2F, 0x00, 0x49, 0x75, 0xEE, 0xF4};
    c.insert(c.end(), std::begin(rest), std::end(rest));
    return c;
}
constexpr uint64_t loop_instructions = 2 + 7ull * iterations + 1;

void empty_block_hook(uc_engine *, uint64_t, uint32_t, void *) {}

// Unicorn alone, with no hooks, with one block hook that does nothing (the least any
// per-block count costs), or counting to an instruction count of its own (uc_emu_start's
// `count`, which Unicorn 2.1.1 keeps with a code hook on every instruction).
enum class Raw { no_hooks, empty_block_hook, engine_count };

double raw_unicorn(Raw mode = Raw::no_hooks) {
    const bool with_hook = mode == Raw::empty_block_hook;
    uc_engine *uc;
    uc_open(UC_ARCH_X86, UC_MODE_32, &uc);
    uc_mem_map(uc, 0, 32 << 20, UC_PROT_ALL);
    uc_hook h;
    if (with_hook)
        uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(empty_block_hook), nullptr, 1,
                    0);
    auto code = loop_code();
    uc_mem_write(uc, code_at, code.data(), code.size());
    auto t0 = Clock::now();
    const size_t count = mode == Raw::engine_count ? loop_instructions + 1 : 0;
    uc_err err = uc_emu_start(uc, code_at, 0, 0, count);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    uint32_t ecx = 1;
    uc_reg_read(uc, UC_X86_REG_ECX, &ecx);
    if (err != UC_ERR_OK || ecx != 0)
        fmt::print("  raw Unicorn run failed: {} (ECX {})\n", uc_strerror(err), ecx);
    uc_close(uc);
    return s;
}

double machine(uint64_t &counted) {
    hvsim::Machine m;
    m.load(hvsim::ElfImage::load_file(PAGEPOKE_BUILD_DIR "/tests/hvsim/guests/basic_guest"));
    hvsim::MultibootPlatform p;
    m.boot(p);
    auto code = loop_code();
    m.write_phys(code_at, code.data(), code.size());
    m.set_reg(UC_X86_REG_EIP, code_at);
    hvsim::Result r = m.run();
    if (r.reason != hvsim::EndReason::halt)
        fmt::print("  machine run ended otherwise: {}\n", r.summary);
    counted = r.instructions;
    return r.seconds;
}

// RDTSC in a loop, as a kernel that times itself runs it: the machine stops before every
// one (the time-stamp counter is the instruction clock). mov ecx, N; rdtsc; dec ecx; jnz; hlt
void timestamps() {
    constexpr uint32_t n = 20'000;
    std::vector<uint8_t> code = {0xB9};
    for (int i = 0; i < 4; ++i)
        code.push_back(uint8_t(n >> (8 * i)));
    const uint8_t rest[] = {0x0F, 0x31, 0x49, 0x75, 0xFB, 0xF4};
    code.insert(code.end(), std::begin(rest), std::end(rest));
    hvsim::Machine m;
    m.load(hvsim::ElfImage::load_file(PAGEPOKE_BUILD_DIR "/tests/hvsim/guests/basic_guest"));
    hvsim::MultibootPlatform p;
    m.boot(p);
    m.write_phys(code_at, code.data(), code.size());
    m.set_reg(UC_X86_REG_EIP, code_at);
    hvsim::Result r = m.run();
    fmt::print("RDTSC in a loop on a host boot\n  {} reads in {:.3f} s, {:.2f} us a read ({})\n", n,
               r.seconds, r.seconds / n * 1e6, hvsim::to_string(r.reason));
}

// Marker calls: 65,536 distinct sites run once each, and one site run 65,536 times.
void markers(const char *scenario) {
    hvsim::Config config;
    config.time_budget = std::chrono::milliseconds(120'000);
    hvsim::Machine m(config);
    m.load(hvsim::ElfImage::load_file(PAGEPOKE_BUILD_DIR "/tests/hvsim/guests/many_markers_guest"));
    hvsim::MultibootPlatform p;
    m.boot(p);
    m.set_reg(UC_X86_REG_EIP, *m.symbol(scenario));
    hvsim::Result r = m.run();
    uint64_t calls = r.sim_ops.size() + r.sim_ops_dropped;
    fmt::print("  {:9}: {} calls at {} sites in {:.3f} s, {:.2f} us a call ({})\n", scenario, calls,
               m.marker_site_count(), r.seconds, r.seconds / double(calls) * 1e6,
               hvsim::to_string(r.reason));
}

// Wall time of whole runs of the program, process start to exit, median of `runs`: a host
// boot, or with `guest` the guest boot under the reference hypervisor.
double program_run(const std::string &image, int runs, bool guest = false) {
    std::string program = PAGEPOKE_BUILD_DIR "/hvsim";
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const char *host[] = {program.c_str(), "--host", image.c_str(), nullptr};
        const char *as_guest[] = {program.c_str(), image.c_str(), nullptr};
        const char **argv = guest ? as_guest : host;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        auto t0 = Clock::now();
        pid_t pid;
        if (posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char **>(argv), environ) !=
            0)
            return -1;
        int status;
        waitpid(pid, &status, 0);
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        posix_spawn_file_actions_destroy(&fa);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main() {
    constexpr int loop_runs = 7;
    fmt::print("memory-touching loop, {} instructions ({} iterations of 7), median of {} runs in "
               "turns\n",
               loop_instructions, iterations, loop_runs);
    std::vector<double> raws, hooked, mines, engine_counted;
    uint64_t counted = 0;
    for (int i = 0; i < loop_runs; ++i) {
        raws.push_back(raw_unicorn());
        hooked.push_back(raw_unicorn(Raw::empty_block_hook));
        mines.push_back(machine(counted));
        if (i < 3)
            engine_counted.push_back(raw_unicorn(Raw::engine_count));
    }
    for (auto *v : {&raws, &hooked, &mines, &engine_counted})
        std::sort(v->begin(), v->end());
    const double raw = raws[loop_runs / 2], hook = hooked[loop_runs / 2],
                 mine = mines[loop_runs / 2], engine_count = engine_counted[1];
    fmt::print("  Unicorn, no hooks:      {:8.1f} M instructions/s ({:.3f} s)\n",
               loop_instructions / raw / 1e6, raw);
    fmt::print("  Unicorn, empty block hook: {:5.1f} M instructions/s ({:.3f} s, {:.2f}x the raw "
               "time)\n",
               loop_instructions / hook / 1e6, hook, hook / raw);
    fmt::print("  Unicorn, counting with uc_emu_start's count (median of 3): {:5.1f} M "
               "instructions/s ({:.3f} s, {:.2f}x the raw time)\n",
               loop_instructions / engine_count / 1e6, engine_count, engine_count / raw);
    fmt::print("  hvsim machine:          {:8.1f} M instructions/s ({:.3f} s, {:.2f}x the raw "
               "time, {} instructions counted)\n",
               loop_instructions / mine / 1e6, mine, mine / raw, counted);

    fmt::print("marker calls (op 0)\n");
    markers("sites");
    markers("one_site");
    timestamps();

    fmt::print("host boot, process start to exit of `hvsim --host IMAGE` (median of 15)\n");
    for (std::string image : {std::string(PAGEPOKE_BUILD_DIR "/tests/hvsim/guests/basic_guest"),
                              std::string(PAGEPOKE_IMAGE_PATH)}) {
        if (!std::filesystem::exists(image)) {
            fmt::print("  {}: not built\n", image);
            continue;
        }
        fmt::print("  {}: {:.1f} ms\n", std::filesystem::path(image).filename().string(),
                   program_run(image, 15) * 1e3);
    }
    if (std::filesystem::exists(PAGEPOKE_IMAGE_PATH)) {
        const double guest = program_run(PAGEPOKE_IMAGE_PATH, 15, true),
                     host = program_run(PAGEPOKE_IMAGE_PATH, 15);
        fmt::print("the image's guest verdict (`hvsim IMAGE`) against its host boot (median of "
                   "15): {:.1f} ms vs {:.1f} ms, {:.2f}x\n",
                   guest * 1e3, host * 1e3, guest / host);
    }
}
