// A PC test kernel for how long the processor keeps a translation: a page remapped without
// INVLPG, read at once and again after 2,048 other pages went through the TLB; then INVLPG;
// the same for a CR3 reload; a global page across a CR3 reload and a change of CR4.PGE; a
// write through a kept translation. x86 lets a processor keep every one of these until the
// invalidation; a TLB that evicts forgets them after the traffic. One log line each.
#include <stdint.h>

#include "pc_line.h"

extern "C" {
void sim_log(const char *text);
uint32_t read_cr0();
void write_cr0(uint32_t);
void write_cr3(uint32_t);
uint32_t read_cr4();
void write_cr4(uint32_t);
void invlpg(uint32_t);
[[noreturn]] void spin();
struct TrapFrame;
void trap(TrapFrame *);
void user_main();
void kernel_main(uint32_t magic, const uint32_t *info);
}

namespace {

struct Line : LineOf<Line> {
    void log() { sim_log(text); }
};

constexpr uint32_t P = 1, RW = 2, PS = 0x80, G = 0x100;
constexpr uint32_t cr4_pse = 0x10, cr4_pge = 0x80;
constexpr uint32_t window = 0x00400000;  // directory slot 1: `table`
constexpr uint32_t traffic = 0x00800000; // slots 2 and 3: 2,048 pages, all one frame
constexpr uint32_t traffic_pages = 2048;
constexpr uint32_t global = 0x01000000; // slot 4: `global_table`, its entry global

alignas(4096) uint32_t directory[1024];
alignas(4096) uint32_t table[1024];
alignas(4096) uint32_t traffic_table[1024];
alignas(4096) uint32_t global_table[1024];
alignas(4096) uint32_t frame_a[1024];
alignas(4096) uint32_t frame_b[1024];
alignas(4096) uint32_t frame_t[1024];

uint32_t addr(const void *p) {
    return reinterpret_cast<uint32_t>(p);
}
uint32_t peek(uint32_t a) {
    return *reinterpret_cast<volatile uint32_t *>(a);
}
void poke(uint32_t a, uint32_t v) {
    *reinterpret_cast<volatile uint32_t *>(a) = v;
}

// Reads one word of each traffic page: more pages than the engine's TLB holds.
void run_traffic() {
    uint32_t sum = 0;
    for (uint32_t p = 0; p < traffic_pages; ++p)
        sum += peek(traffic + (p << 12));
    if (sum != traffic_pages * frame_t[0])
        sim_log("the traffic pages read wrong");
}

} // namespace

extern "C" void trap(TrapFrame *) {
    sim_log("unexpected trap");
    spin();
}

extern "C" void user_main() {
    spin();
}

extern "C" void kernel_main(uint32_t, const uint32_t *) {
    frame_a[0] = 0xA1A1A1A1;
    frame_b[0] = 0xB2B2B2B2;
    frame_t[0] = 1;
    directory[0] = 0 | PS | RW | P; // the kernel, 0-4 MiB
    directory[1] = addr(table) | RW | P;
    directory[2] = addr(traffic_table) | RW | P;
    directory[3] = addr(traffic_table) | RW | P;
    directory[4] = addr(global_table) | RW | P;
    for (uint32_t &e : traffic_table)
        e = addr(frame_t) | RW | P;
    table[0] = addr(frame_a) | RW | P;
    global_table[0] = addr(frame_a) | G | RW | P;
    write_cr4(read_cr4() | cr4_pse);
    write_cr3(addr(directory));
    write_cr0(read_cr0() | 0x80010000u); // PG, WP

    Line l1;
    l1.s("window reads ").x(peek(window));
    table[0] = addr(frame_b) | RW | P;
    l1.s(", remapped without INVLPG ").x(peek(window));
    run_traffic();
    l1.s(", after the traffic ").x(peek(window));
    invlpg(window);
    l1.s(", after INVLPG ").x(peek(window)).log();

    Line l2;
    table[0] = addr(frame_a) | RW | P;
    run_traffic();
    l2.s("remapped back, after the traffic ").x(peek(window));
    write_cr3(addr(directory));
    l2.s(", after a CR3 reload ").x(peek(window)).log();

    // A global page: CR4.PGE on, the page used, remapped (still global), CR3 reloaded.
    write_cr4(read_cr4() | cr4_pge);
    Line l3;
    l3.s("global page reads ").x(peek(global));
    global_table[0] = addr(frame_b) | G | RW | P;
    write_cr3(addr(directory));
    l3.s(", remapped, after a CR3 reload ").x(peek(global));
    write_cr4(read_cr4() & ~cr4_pge);
    l3.s(", after CR4.PGE cleared ").x(peek(global)).log();

    // A write through a kept translation goes to the frame it names.
    Line l4;
    (void)peek(window); // frame_a, since the CR3 reload
    table[0] = addr(frame_b) | RW | P;
    run_traffic();
    poke(window, 0x5A5A5A5A);
    l4.s("written after the remap and the traffic: frame A ").x(frame_a[0]);
    l4.s(", frame B ").x(frame_b[0]).log();
    sim_log("done");
    spin();
}
