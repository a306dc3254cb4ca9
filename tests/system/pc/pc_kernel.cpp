// A PC test kernel: one run through paging (4 KiB and 4 MiB pages, a remap seen only after
// INVLPG or a CR3 reload, page faults), INT n against its gate, ring 3 -> 0 and ring 3 -> 1
// delivery and IRET back, port faults at CPL 3 through the TSS's I/O bitmap, CLI at CPL 3, CPUID,
// the Multiboot record, and the 8259A/8254 timer with and without EOI. Every observation is a
// simulation-log line; the test compares the lines of two machines.
#include <stddef.h>
#include <stdint.h>

#include "pc_line.h"

extern "C" {
void sim_log(const char *text);
void load_tables(const void *gdtr, const void *idtr, uint32_t tss);
[[noreturn]] void enter_ring3(void (*code)(), uint32_t stack);
uint32_t read_cr0();
void write_cr0(uint32_t);
uint32_t read_cr2();
void write_cr3(uint32_t);
uint32_t read_cr4();
void write_cr4(uint32_t);
void invlpg(uint32_t);
void outb(uint32_t port, uint32_t value);
uint32_t inb(uint32_t port);
uint32_t cpuid_edx(uint32_t leaf);
void sti_hlt();
void sti();
void cli();
uint32_t read_at(uint32_t address);
void write_at(uint32_t address);
void int40();
void int41();
void int50();
void int81();
void int82();
uint32_t read_cs();
void load_idt(const void *idtr);
[[noreturn]] void spin();
extern char read_at_insn[], read_at_done[], write_at_insn[], write_at_done[];
extern char int40_done[], int41_done[], int50_done[];
void trap_8(), trap_11(), trap_13(), trap_14(), trap_32(), trap_128(), trap_129(), trap_130();
void kernel_main(uint32_t magic, const uint32_t *info);
void user_entry();
void user_main();
}

namespace {

// ---- text
struct Line : LineOf<Line> {
    void log() { sim_log(text); }
};

// ---- descriptor tables
struct [[gnu::packed]] TableRegister {
    uint16_t limit;
    uint32_t base;
};
struct Tss {
    uint32_t link, esp0, ss0, esp1, ss1, esp2, ss2, cr3, eip, eflags, regs[8];
    uint32_t es, cs, ss, ds, fs, gs, ldt;
    uint16_t trap, iomap_base;
    uint8_t bitmap[8192 + 1];
};
static_assert(offsetof(Tss, iomap_base) == 102);

alignas(8) uint64_t gdt[8];
alignas(8) uint64_t idt[256];
Tss tss;
alignas(16) uint8_t ring0_stack[8192];
alignas(16) uint8_t ring3_stack[8192];
alignas(16) uint8_t ring1_stack[8192];

constexpr uint64_t descriptor(uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
    return uint64_t(limit & 0xFFFF) | uint64_t(base & 0xFFFFFF) << 16 | uint64_t(access) << 40 |
           uint64_t((limit >> 16) & 0xF) << 48 | uint64_t(flags) << 52 | uint64_t(base >> 24) << 56;
}
void gate(uint32_t vector, void (*handler)(), uint8_t access, uint16_t selector = 0x08) {
    uint32_t at = reinterpret_cast<uint32_t>(handler);
    idt[vector] = uint64_t(at & 0xFFFF) | uint64_t(selector) << 16 | uint64_t(access) << 40 |
                  uint64_t(at >> 16) << 48;
}

// ---- paging
alignas(4096) uint32_t directory[1024];
alignas(4096) uint32_t table[1024];
alignas(4096) uint32_t frame_a[1024];
alignas(4096) uint32_t frame_b[1024];
constexpr uint32_t P = 1, RW = 2, US = 4, PS = 0x80;
constexpr uint32_t window = 0x00400000;    // directory slot 1: `table`
constexpr uint32_t big_alias = 0x00800000; // directory slot 2: a 4 MiB page at frame 0
constexpr uint32_t hole = 0x00C00000;      // directory slot 3: nothing

uint32_t addr(const void *p) {
    return reinterpret_cast<uint32_t>(p);
}
uint32_t peek(uint32_t a) {
    return *reinterpret_cast<volatile uint32_t *>(a);
}

// ---- traps
struct TrapFrame {
    uint32_t edi, esi, ebp, esp_dummy, ebx, edx, ecx, eax;
    uint32_t vector, error, eip, cs, eflags, esp, ss; // esp, ss only from ring 3
};

volatile uint32_t ticks = 0;
volatile bool send_eoi = true;
void (*after_user)() = nullptr;

// Where each deliberate fault resumes.
uint32_t resume_after(uint32_t eip) {
    const uint32_t pairs[][2] = {{addr(read_at_insn), addr(read_at_done)},
                                 {addr(write_at_insn), addr(write_at_done)},
                                 {addr(int40_done) - 2, addr(int40_done)},
                                 {addr(int41_done) - 2, addr(int41_done)},
                                 {addr(int50_done) - 2, addr(int50_done)}};
    for (const auto &p : pairs)
        if (p[0] == eip)
            return p[1];
    return eip + 1; // OUT DX, AL and CLI: one byte
}

} // namespace

extern "C" void trap(TrapFrame *f) {
    if (f->vector == 32) {
        ticks = ticks + 1;
        if (send_eoi)
            outb(0x20, 0x20);
        return;
    }
    if (f->vector == 128) {
        Line l;
        l.s("ring 3 int 0x80: eip ").x(f->eip).s(" cs ").x(f->cs).s(" eflags ");
        l.x(f->eflags & 0x3202).s(" esp ").x(f->esp).s(" ss ").x(f->ss);
        l.s(" frame below esp0 ").x(tss.esp0 - addr(&f->eip));
        l.log();
        // Remapped before ring 3 without INVLPG: a change of privilege is no invalidation,
        // so the translation used before may still be in force (x86 allows it; QEMU keeps it).
        Line t;
        t.s("after ring 3 -> 0, the window remapped without INVLPG reads ").x(peek(window));
        t.log();
        table[0] = addr(frame_a) | RW | P;
        invlpg(window);
        return;
    }
    if (f->vector == 130) {
        // Ring 1, entered from ring 3 on the TSS's SS1:ESP1.
        const uint32_t ring3 = addr(ring3_stack);
        Line l;
        l.s("ring 3 int 0x82 into ring 1: eip ").x(f->eip).s(" cs ").x(f->cs).s(" ss ").x(f->ss);
        l.s(" esp in the ring 3 stack ").x(f->esp > ring3 && f->esp <= ring3 + sizeof ring3_stack);
        l.s(" frame below esp1 ").x(tss.esp1 - addr(&f->eip)).s(" cs now ").x(read_cs());
        l.log();
        cli(); // CPL 1 > IOPL 0: #GP(0), delivered into ring 0
        return;
    }
    if (f->vector == 129) {
        // Back to ring 0 for good, on the ring-0 stack this handler runs on.
        f->eip = addr(reinterpret_cast<void *>(after_user));
        f->cs = 0x08;
        return;
    }
    Line l;
    l.s("vector ").x(f->vector).s(" error ").x(f->error).s(" eip ").x(f->eip);
    if (f->vector == 14)
        l.s(" cr2 ").x(read_cr2());
    l.s(" cpl ").x(f->cs & 3);
    l.log();
    if (f->vector == 8)
        spin();
    f->eip = resume_after(f->eip);
}

namespace {

void spin_for(uint32_t rounds) {
    for (volatile uint32_t i = 0; i < rounds; i = i + 1) {
    }
}

} // namespace

// Ring 3, after user_entry's INT 0x80.
extern "C" void user_main() {
    int40(); // a ring-0 gate: #GP at the INT
    int82(); // a ring-1 handler
    outb(0x80, 0);
    sim_log("ring 3: port 0x80 passed the bitmap");
    outb(0x81, 0); // denied by the bitmap: #GP(0)
    cli();         // CPL 3 > IOPL 0: #GP(0)
    sim_log("ring 3: back from the port and CLI faults");
    int81();
    spin();
}

namespace {

void timer() {
    // The 8259A pair remapped to 0x20/0x28, only IRQ 0 unmasked.
    outb(0x20, 0x11), outb(0xA0, 0x11);
    outb(0x21, 0x20), outb(0xA1, 0x28);
    outb(0x21, 0x04), outb(0xA1, 0x02);
    outb(0x21, 0x01), outb(0xA1, 0x01);
    outb(0x21, 0xFE), outb(0xA1, 0xFF);
    Line m;
    m.s("pic masks ").x(inb(0x21)).s(" ").x(inb(0xA1)).log();
    // Channel 0, rate generator, 1193 counts: about 1 kHz.
    outb(0x43, 0x34);
    outb(0x40, 1193 & 0xFF), outb(0x40, 1193 >> 8);
    while (ticks < 3)
        sti_hlt();
    cli();
    Line a;
    a.s("ticks with EOI after HLT: ").x(ticks).log();

    send_eoi = false;
    ticks = 0;
    sti();
    while (ticks == 0) {
    }
    spin_for(3000000);
    cli();
    Line b;
    b.s("ticks without EOI: ").x(ticks).log();
    sti();
    outb(0x20, 0x20); // the request held back arrives now
    spin_for(100);
    cli();
    Line c;
    c.s("ticks after the EOI: ").x(ticks).log();
}

[[noreturn]] void finish() {
    timer();
    sim_log("done");
    spin();
}

} // namespace

extern "C" void kernel_main(uint32_t magic, const uint32_t *info) {
    Line l;
    l.s("magic ").x(magic).s(" mmap ").x((info[0] >> 6) & 1).s(" loader name ");
    l.x((info[0] >> 9) & 1).log();
    const uint32_t edx = cpuid_edx(1);
    Line c;
    c.s("cpuid fpu ").x(edx & 1).s(" pse ").x((edx >> 3) & 1).s(" tsc ").x((edx >> 4) & 1);
    c.log();

    gdt[1] = descriptor(0, 0xFFFFF, 0x9A, 0xC);
    gdt[2] = descriptor(0, 0xFFFFF, 0x92, 0xC);
    gdt[3] = descriptor(0, 0xFFFFF, 0xFA, 0xC);
    gdt[4] = descriptor(0, 0xFFFFF, 0xF2, 0xC);
    gdt[5] = descriptor(addr(&tss), sizeof tss - 1, 0x89, 0);
    gdt[6] = descriptor(0, 0xFFFFF, 0xBA, 0xC); // 0x31: ring 1 code
    gdt[7] = descriptor(0, 0xFFFFF, 0xB2, 0xC); // 0x39: ring 1 data
    tss.ss0 = 0x10;
    tss.esp0 = addr(ring0_stack + sizeof ring0_stack);
    tss.ss1 = 0x39;
    tss.esp1 = addr(ring1_stack + sizeof ring1_stack);
    tss.iomap_base = offsetof(Tss, bitmap);
    for (uint8_t &b : tss.bitmap)
        b = 0xFF;
    tss.bitmap[0x80 / 8] &= uint8_t(~(1u << (0x80 % 8)));
    gate(8, trap_8, 0x8E);
    gate(11, trap_11, 0x8E);
    gate(13, trap_13, 0x8E);
    gate(14, trap_14, 0x8E);
    gate(32, trap_32, 0x8E);
    gate(0x40, trap_13, 0x8E);  // ring 0 only
    gate(0x41, trap_13, 0x0E);  // not present
    gate(0x80, trap_128, 0xEE); // ring 3 may call
    gate(0x81, trap_129, 0xEE);
    gate(0x82, trap_130, 0xEE, 0x31); // ring 3 may call; runs in ring 1
    TableRegister gdtr{sizeof gdt - 1, addr(gdt)}, idtr{sizeof idt - 1, addr(idt)};
    load_tables(&gdtr, &idtr, 0x28);

    // Paging: 0-4 MiB one large page (user-accessible, so ring 3 runs here), the window
    // through `table`, an alias of the first 4 MiB at big_alias, and a hole.
    frame_a[0] = 0xA1A1A1A1;
    frame_b[0] = 0xB2B2B2B2;
    directory[0] = 0 | PS | US | RW | P;
    directory[1] = addr(table) | US | RW | P;
    directory[2] = 0 | PS | RW | P;
    table[0] = addr(frame_a) | RW | P;
    table[1] = addr(frame_b) | P; // read-only
    write_cr4(read_cr4() | 0x10);
    write_cr3(addr(directory));
    write_cr0(read_cr0() | 0x80010000u); // PG, WP

    Line p1;
    p1.s("window reads ").x(peek(window)).s(", the 4 MiB alias reads ");
    p1.x(peek(big_alias + addr(frame_b))).log();
    table[0] = addr(frame_b) | RW | P;
    Line p2;
    p2.s("remapped, before INVLPG ").x(peek(window));
    invlpg(window);
    p2.s(", after ").x(peek(window)).log();
    table[0] = addr(frame_a) | RW | P;
    Line p3;
    p3.s("remapped back, before the CR3 reload ").x(peek(window));
    write_cr3(addr(directory));
    p3.s(", after ").x(peek(window)).log();

    read_at(hole);
    write_at(window + 0x1000); // read-only, and WP is set
    TableRegister short_idt{0x50 * 8 - 1, addr(idt)};
    load_idt(&short_idt);
    int50(); // beyond the IDT's limit
    load_idt(&idtr);
    int41(); // a gate not present

    // The window's translation in use at ring 0, then its entry changed with no INVLPG.
    (void)peek(window);
    table[0] = addr(frame_b) | RW | P;
    after_user = finish;
    enter_ring3(user_entry, addr(ring3_stack + sizeof ring3_stack));
}
