// What several processors on the one engine cost, printed as figures. First a switch alone:
// the engine's state saved into one context, another restored and its TLB emptied, on an
// engine of its own (the context's size printed too), and the refill that the TLB flush
// costs a processor that touches a working set of pages after it. Then the SMP test kernel
// (tests/system/pc/pc_smp) whole, in process, on 1, 2 and 4 processors: wall time,
// instructions, switches and wall time per switch, median of several runs each.
#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "hvsim/engine/machine.h"
#include "hvsim/pc/multiboot_platform.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void switch_alone() {
    uc_engine *uc = nullptr;
    uc_open(UC_ARCH_X86, UC_MODE_32, &uc);
    uc_context *a = nullptr, *b = nullptr;
    uc_context_alloc(uc, &a);
    uc_context_alloc(uc, &b);
    uc_context_save(uc, b);
    constexpr int rounds = 200'000;
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        uc_context_save(uc, i & 1 ? b : a);
        uc_context_restore(uc, i & 1 ? a : b);
        uc_ctl_flush_tlb(uc);
    }
    const double s = seconds_since(t0);
    fmt::print("a switch alone (save, restore, TLB flush): {:.3f} us, context {} bytes "
               "({} rounds)\n",
               s / rounds * 1e6, uc_context_size(uc), rounds);
    uc_context_free(a);
    uc_context_free(b);
    uc_close(uc);
}

// A loop that reads one word of each of `pages` pages, paging on, with and without a TLB
// flush before each pass: the refill a switch leaves behind for the processor that comes.
void refill_after_flush() {
    constexpr uint32_t ram = 16u << 20, code = 0x1000, directory = 0x10000, tables = 0x11000,
                       set = 0x400000, pages = 256;
    uc_engine *uc = nullptr;
    uc_open(UC_ARCH_X86, UC_MODE_32, &uc);
    uc_mem_map(uc, 0, ram, UC_PROT_ALL);
    std::vector<uint32_t> pd(1024, 0), pt(4096, 0);
    for (uint32_t t = 0; t < 4; ++t)
        pd[t] = (tables + t * 0x1000) | 3;
    for (uint32_t p = 0; p < 4096; ++p)
        pt[p] = (p << 12) | 3;
    uc_mem_write(uc, directory, pd.data(), pd.size() * 4);
    uc_mem_write(uc, tables, pt.data(), pt.size() * 4);
    // 1: mov esi, set; 2: mov edx, [esi]; add esi, 0x1000; cmp esi, end; jb 2b; hlt
    const uint32_t end = set + pages * 0x1000;
    const uint8_t loop[] = {0xBE,
                            uint8_t(set),
                            uint8_t(set >> 8),
                            uint8_t(set >> 16),
                            uint8_t(set >> 24),
                            0x8B,
                            0x16,
                            0x81,
                            0xC6,
                            0x00,
                            0x10,
                            0x00,
                            0x00,
                            0x81,
                            0xFE,
                            uint8_t(end),
                            uint8_t(end >> 8),
                            uint8_t(end >> 16),
                            uint8_t(end >> 24),
                            0x72,
                            0xF0,
                            0xF4};
    uc_mem_write(uc, code, loop, sizeof loop);
    uint64_t cr3 = directory, cr0 = 0x80000011;
    uc_reg_write(uc, UC_X86_REG_CR3, &cr3);
    uc_reg_write(uc, UC_X86_REG_CR0, &cr0);
    constexpr int passes = 2000;
    double figure[2];
    for (int flush = 0; flush < 2; ++flush) {
        const auto t0 = Clock::now();
        for (int i = 0; i < passes; ++i) {
            if (flush)
                uc_ctl_flush_tlb(uc);
            uc_emu_start(uc, code, code + sizeof loop, 0, 0);
        }
        figure[flush] = seconds_since(t0) / passes * 1e6;
    }
    fmt::print("a pass over {} pages: {:.2f} us with the TLB warm, {:.2f} us after a flush: "
               "{:.3f} us a page refilled\n",
               pages, figure[0], figure[1], (figure[1] - figure[0]) / pages);
    uc_close(uc);
}

void whole_kernel() {
    const std::string kernel = std::string(PAGEPOKE_BUILD_DIR) + "/tests/system/pc/pc_smp";
    fmt::print("the SMP test kernel, in process, median of 7 runs (quantum {} instructions):\n",
               hvsim::Processors::quantum);
    for (unsigned n : {1u, 2u, 4u}) {
        std::vector<double> walls;
        uint64_t instructions = 0, switches = 0;
        for (int run = 0; run < 7; ++run) {
            hvsim::Config config;
            config.ram_size = 128u << 20;
            hvsim::Machine m(config);
            m.load(hvsim::ElfImage::load_file(kernel));
            hvsim::MultibootOptions options;
            options.processors = n;
            hvsim::MultibootPlatform pc(std::move(options));
            m.boot(pc);
            const auto t0 = Clock::now();
            const hvsim::Result r = m.run();
            walls.push_back(seconds_since(t0));
            instructions = r.instructions;
            switches = pc.processors().switches();
            if (r.reason != hvsim::EndReason::debug_exit)
                fmt::print("  (run ended otherwise: {})\n", r.summary);
        }
        std::sort(walls.begin(), walls.end());
        const double wall = walls[walls.size() / 2];
        fmt::print("  --smp {}: {:.1f} ms, {:.2f} M instructions, {} switches{}\n", n, wall * 1e3,
                   instructions / 1e6, switches,
                   switches ? fmt::format(", one every {:.1f} us of the run", wall / switches * 1e6)
                            : std::string());
    }
}

} // namespace

int main() {
    switch_alone();
    refill_after_flush();
    whole_kernel();
}
