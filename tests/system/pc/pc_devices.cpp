// A PC test kernel for the devices a Multiboot test kernel finds on QEMU's `pc` machine: the
// local APIC (its registers, self-IPIs, priority, NMI, the timer in both modes, the 8259A
// pair through LINT0), the IO-APIC's redirection table, fw_cfg, the CMOS, the system ports
// 0x61 and 0x92, the PCI host bridge, COM1's registers and the HPET. Every observation is a
// simulation-log line that does not depend on how fast the machine runs; the test compares
// the lines of two machines.
#include <stddef.h>
#include <stdint.h>

#include "pc_line.h"

extern "C" {
void sim_log(const char *text);
void load_tables(const void *gdtr, const void *idtr, uint32_t tss);
void outb(uint32_t port, uint32_t value);
uint32_t inb(uint32_t port);
void outw(uint32_t port, uint32_t value);
uint32_t inw(uint32_t port);
void outl(uint32_t port, uint32_t value);
uint32_t inl(uint32_t port);
uint64_t rdmsr(uint32_t msr);
uint64_t rdtsc();
void cpuid(uint32_t leaf, uint32_t out[4]);
uint32_t read_cr4();
void write_cr4(uint32_t);
extern char write_cr4_insn[];
void sti_hlt();
void sti();
void cli();
[[noreturn]] void spin();
void trap_8(), trap_13(), trap_14(), trap_32(), trap_2(), trap_64(), trap_65(), trap_80();
void trap_81(), trap_96(), trap_97(), trap_112(), trap_255();
void kernel_main(uint32_t magic, const uint32_t *info);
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
    uint32_t link, esp0, ss0, rest[22];
    uint16_t trap, iomap_base;
};
alignas(8) uint64_t gdt[4];
alignas(8) uint64_t idt[256];
Tss tss;

constexpr uint64_t descriptor(uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
    return uint64_t(limit & 0xFFFF) | uint64_t(base & 0xFFFFFF) << 16 | uint64_t(access) << 40 |
           uint64_t((limit >> 16) & 0xF) << 48 | uint64_t(flags) << 52 | uint64_t(base >> 24) << 56;
}
void gate(uint32_t vector, void (*handler)()) {
    uint32_t at = reinterpret_cast<uint32_t>(handler);
    idt[vector] = uint64_t(at & 0xFFFF) | uint64_t(0x08) << 16 | uint64_t(0x8E) << 40 |
                  uint64_t(at >> 16) << 48;
}
uint32_t addr(const void *p) {
    return reinterpret_cast<uint32_t>(p);
}

// ---- memory-mapped registers
constexpr uint32_t lapic_base = 0xFEE00000, ioapic_base = 0xFEC00000, hpet_base = 0xFED00000;
uint32_t mmio(uint32_t a) {
    return *reinterpret_cast<volatile uint32_t *>(a);
}
void mmio(uint32_t a, uint32_t v) {
    *reinterpret_cast<volatile uint32_t *>(a) = v;
}
uint32_t apic(uint32_t reg) {
    return mmio(lapic_base + reg);
}
void apic(uint32_t reg, uint32_t v) {
    mmio(lapic_base + reg, v);
}
uint32_t ioapic(uint32_t reg) {
    mmio(ioapic_base, reg);
    return mmio(ioapic_base + 0x10);
}
void ioapic(uint32_t reg, uint32_t v) {
    mmio(ioapic_base, reg);
    mmio(ioapic_base + 0x10, v);
}
enum : uint32_t {
    APIC_ID = 0x20,
    APIC_VERSION = 0x30,
    APIC_TPR = 0x80,
    APIC_PPR = 0xA0,
    APIC_EOI = 0xB0,
    APIC_LDR = 0xD0,
    APIC_DFR = 0xE0,
    APIC_SVR = 0xF0,
    APIC_ISR = 0x100,
    APIC_IRR = 0x200,
    APIC_ESR = 0x280,
    APIC_ICR_LOW = 0x300,
    APIC_ICR_HIGH = 0x310,
    APIC_LVT_TIMER = 0x320,
    APIC_LVT_LINT0 = 0x350,
    APIC_LVT_LINT1 = 0x360,
    APIC_LVT_ERROR = 0x370,
    APIC_INITIAL_COUNT = 0x380,
    APIC_CURRENT_COUNT = 0x390,
    APIC_DIVIDE = 0x3E0,
};
bool in_service(uint32_t vector) {
    return (apic(APIC_ISR + (vector / 32) * 0x10) >> (vector % 32)) & 1;
}
bool requested(uint32_t vector) {
    return (apic(APIC_IRR + (vector / 32) * 0x10) >> (vector % 32)) & 1;
}

// ---- interrupts seen
struct TrapFrame {
    uint32_t edi, esi, ebp, esp_dummy, ebx, edx, ecx, eax;
    uint32_t vector, error, eip, cs, eflags;
};
volatile uint32_t seen[256];
volatile uint32_t order[8];
volatile uint32_t order_n = 0;
volatile bool isr_in_handler = false;
volatile bool eoi_in_handler = true;
volatile uint32_t cr4_faults = 0;

void spin_for(uint32_t rounds) {
    for (volatile uint32_t i = 0; i < rounds; i = i + 1) {
    }
}

} // namespace

extern "C" void trap(TrapFrame *f) {
    const uint32_t v = f->vector;
    seen[v] = seen[v] + 1;
    if (order_n < 8) {
        order[order_n] = v;
        order_n = order_n + 1;
    }
    if (v == 13 && f->eip == addr(write_cr4_insn)) {
        cr4_faults = cr4_faults + 1;
        f->eip += 3; // mov cr4, eax
        return;
    }
    if (v == 8 || v == 13 || v == 14) {
        Line l;
        l.s("unexpected vector ").x(v).s(" error ").x(f->error).s(" eip ").x(f->eip).log();
        spin();
    }
    if (v == 0x50)
        isr_in_handler = in_service(0x50);
    if (v == 2 || v == 0xFF)
        return; // NMI and the spurious vector take no EOI
    if (v == 0x20)
        outb(0x20, 0x20);
    else if (eoi_in_handler)
        apic(APIC_EOI, 0);
}

namespace {

void clear_seen() {
    for (uint32_t i = 0; i < 256; ++i)
        seen[i] = 0;
    order_n = 0;
}

// The 8259A pair at 0x20/0x28 with every line masked, and the 8254's channel 0 stopped
// (mode 0 waiting for a count): QEMU's firmware leaves it running at 18.2 Hz.
void quiet_legacy() {
    outb(0x20, 0x11), outb(0xA0, 0x11);
    outb(0x21, 0x20), outb(0xA1, 0x28);
    outb(0x21, 0x04), outb(0xA1, 0x02);
    outb(0x21, 0x01), outb(0xA1, 0x01);
    outb(0x21, 0xFF), outb(0xA1, 0xFF);
    outb(0x43, 0x30);
}

void pit_periodic(uint32_t count) {
    outb(0x43, 0x34);
    outb(0x40, count & 0xFF), outb(0x40, count >> 8);
}

// The CR4 bits a processor offers by its CPUID.
uint32_t cr4_offered() {
    uint32_t l0[4], l1[4], l7[4] = {};
    cpuid(0, l0);
    cpuid(1, l1);
    if (l0[0] >= 7)
        cpuid(7, l7);
    const struct {
        unsigned bit;
        uint32_t word;
        unsigned feature;
    } rows[] = {{0, l1[3], 1},   {1, l1[3], 1},   {2, l1[3], 4},   {3, l1[3], 2},  {4, l1[3], 3},
                {5, l1[3], 6},   {6, l1[3], 7},   {7, l1[3], 13},  {9, l1[3], 24}, {10, l1[3], 25},
                {11, l7[2], 2},  {12, l7[2], 16}, {13, l1[2], 5},  {14, l1[2], 6}, {16, l7[1], 0},
                {18, l1[2], 26}, {20, l7[1], 7},  {21, l7[1], 20}, {22, l7[2], 3}};
    uint32_t bits = 1u << 8;
    for (const auto &r : rows)
        if ((r.word >> r.feature) & 1)
            bits |= 1u << r.bit;
    return bits;
}

// Each CR4 feature bit alone: one CPUID does not offer faults; one it offers sticks.
void cpu_model() {
    const uint32_t offered = cr4_offered(), before = read_cr4();
    uint32_t faulted = 0, stuck = 0;
    // The defined bits but VMXE and SMXE (QEMU 7.2's TCG hangs on a refused write of them,
    // as on a reserved bit) and PCIDE (long mode only): 0-12, 16, 18, 20-22.
    constexpr uint32_t checked = 0x00751FFF;
    for (unsigned bit = 0; bit < 32; ++bit) {
        if (!((checked >> bit) & 1))
            continue;
        const uint32_t faults = cr4_faults;
        write_cr4(before | 1u << bit);
        if (cr4_faults != faults)
            faulted |= 1u << bit;
        if (read_cr4() & (1u << bit))
            stuck |= 1u << bit;
        write_cr4(before);
    }
    // QEMU 7.2 takes VME and PVI without CPUID's VME, where this machine refuses them as
    // the processor would: a known difference, left out of the line.
    Line c;
    c.s("cr4: bits not offered that did not fault ").x(~offered & ~faulted & checked & ~3u);
    c.s(", offered that did not stick ").x(offered & ~stuck & checked).log();
    const uint64_t t1 = rdtsc(), t2 = rdtsc();
    Line t;
    t.s("rdtsc counts up ").b(t2 > t1).log();
}

void apic_registers() {
    const uint64_t base = rdmsr(0x1B);
    Line m;
    m.s("apic base msr ").x(uint32_t(base >> 32)).s(" ").x(uint32_t(base)).log();
    Line a;
    a.s("apic id ").x(apic(APIC_ID)).s(" version ").x(apic(APIC_VERSION) & 0x00FF00FF);
    a.s(" tpr ").x(apic(APIC_TPR)).s(" ldr ").x(apic(APIC_LDR)).s(" dfr ").x(apic(APIC_DFR));
    a.log();
    Line l;
    l.s("apic svr ").x(apic(APIC_SVR)).s(" lint0 ").x(apic(APIC_LVT_LINT0)).s(" lint1 ");
    l.x(apic(APIC_LVT_LINT1)).s(" timer ").x(apic(APIC_LVT_TIMER)).s(" error ");
    l.x(apic(APIC_LVT_ERROR)).log();
    apic(APIC_TPR, 0x2F);
    apic(APIC_LVT_ERROR, 0x1FE);
    Line w;
    w.s("apic tpr written 0x2f reads ").x(apic(APIC_TPR)).s(" ppr ").x(apic(APIC_PPR));
    w.s(" error lvt ").x(apic(APIC_LVT_ERROR)).log();
    apic(APIC_TPR, 0);
    apic(APIC_LVT_ERROR, 0x10000);
}

// Fixed and NMI self-IPIs; delivery in priority order; the TPR holding one back.
void self_ipis() {
    apic(APIC_SVR, 0x1FF);
    clear_seen();
    apic(APIC_ICR_HIGH, 0);
    apic(APIC_ICR_LOW, 0x40000 | 0x50); // fixed, to self
    const bool idle = (apic(APIC_ICR_LOW) & 0x1000) == 0;
    sti();
    spin_for(100);
    cli();
    Line a;
    a.s("self ipi 0x50: ").x(seen[0x50]).s(" in service in its handler ").b(isr_in_handler);
    a.s(" after the eoi ").b(in_service(0x50)).s(" icr idle ").b(idle).log();

    clear_seen();
    apic(APIC_ICR_LOW, 0x40000 | 0x50);
    apic(APIC_ICR_LOW, 0x40000 | 0x70);
    apic(APIC_ICR_LOW, 0x40000 | 0x51);
    Line p;
    p.s("with interrupts off: requested 0x50 ").b(requested(0x50)).s(" 0x70 ");
    p.b(requested(0x70)).s(" taken ").x(order_n).log();
    sti();
    spin_for(100);
    cli();
    Line o;
    o.s("taken in order ").x(order[0]).s(" ").x(order[1]).s(" ").x(order[2]).log();

    clear_seen();
    apic(APIC_TPR, 0x50);
    apic(APIC_ICR_LOW, 0x40000 | 0x51);
    apic(APIC_ICR_LOW, 0x40000 | 0x61);
    sti();
    spin_for(100);
    cli();
    Line t;
    t.s("tpr 0x50: 0x61 taken ").x(seen[0x61]).s(", 0x51 held ").b(requested(0x51));
    t.s(" ppr ").x(apic(APIC_PPR));
    apic(APIC_TPR, 0);
    sti();
    spin_for(100);
    cli();
    t.s(", after tpr 0: 0x51 taken ").x(seen[0x51]).log();

    clear_seen();
    apic(APIC_ICR_LOW, 0x40000 | 0x400 | 0x02); // NMI to self
    spin_for(100);
    Line n;
    n.s("self nmi with interrupts off: vector 2 taken ").x(seen[2]).log();
}

// The timer: one-shot at divide 1 and 16, periodic, masked.
void apic_timer() {
    clear_seen();
    apic(APIC_DIVIDE, 0xB); // divide by 1
    apic(APIC_LVT_TIMER, 0x40);
    apic(APIC_INITIAL_COUNT, 200000);
    const uint32_t early = apic(APIC_CURRENT_COUNT);
    sti();
    while (seen[0x40] == 0) {
    }
    spin_for(200000);
    cli();
    Line o;
    o.s("apic timer one-shot: ").x(seen[0x40]).s(" interrupts, count ran down from its start ");
    o.b(early <= 200000).s(" to ").x(apic(APIC_CURRENT_COUNT)).s(" lvt ");
    o.x(apic(APIC_LVT_TIMER)).s(" divide ").x(apic(APIC_DIVIDE)).log();

    clear_seen();
    apic(APIC_DIVIDE, 0x3); // divide by 16
    apic(APIC_LVT_TIMER, 0x20000 | 0x41);
    apic(APIC_INITIAL_COUNT, 20000);
    sti();
    while (seen[0x41] < 3) {
    }
    cli();
    apic(APIC_LVT_TIMER, 0x10000 | 0x20000 | 0x41);
    const uint32_t stopped_at = seen[0x41];
    sti();
    spin_for(400000);
    cli();
    Line p;
    p.s("apic timer periodic: 3 ticks seen ").b(stopped_at >= 3).s(", masked: none after ");
    p.b(seen[0x41] == stopped_at).s(", counting on ").b(apic(APIC_CURRENT_COUNT) != 0);
    p.s(" initial ").x(apic(APIC_INITIAL_COUNT)).log();
    apic(APIC_INITIAL_COUNT, 0);
    Line z;
    z.s("apic timer stopped: count ").x(apic(APIC_CURRENT_COUNT)).log();
}

// The 8259A pair reaches the processor through LINT0 (ExtINT); masking LINT0 cuts it off.
void pic_through_lint0() {
    clear_seen();
    outb(0x21, 0xFE);
    pit_periodic(1193);
    sti();
    while (seen[0x20] < 2)
        sti_hlt();
    cli();
    const uint32_t lint0 = apic(APIC_LVT_LINT0);
    apic(APIC_LVT_LINT0, lint0 | 0x10000);
    clear_seen();
    sti();
    spin_for(400000);
    cli();
    Line l;
    l.s("pic irq 0 through lint0 ").x(lint0 & 0x700).s(": taken, masked lint0: ").x(seen[0x20]);
    apic(APIC_LVT_LINT0, lint0);
    sti();
    // QEMU's timer runs on the host's clock and fires from another thread: on a loaded host
    // one spin can end before a tick is taken, so wait longer before calling it lost.
    for (int spins = 0; spins < 50 && seen[0x20] == 0; ++spins)
        spin_for(400000);
    cli();
    l.s(", unmasked again: ").b(seen[0x20] > 0).log();
    outb(0x21, 0xFF);
    outb(0x43, 0x30);
}

// The IO-APIC: registers, and the 8254 on pin 2 to a vector of its own.
void io_apic() {
    Line r;
    r.s("ioapic id ").x(ioapic(0)).s(" version ").x(ioapic(1)).s(" pin 2 ").x(ioapic(0x14));
    r.s(" ").x(ioapic(0x15)).s(" pin 23 ").x(ioapic(0x10 + 2 * 23)).log();
    clear_seen();
    ioapic(0x15, 0);
    ioapic(0x14, 0x60); // fixed, edge, physical, to APIC 0
    pit_periodic(1193);
    sti();
    while (seen[0x60] < 3)
        sti_hlt();
    cli();
    ioapic(0x14, 0x10000 | 0x60);
    Line t;
    t.s("ioapic pin 2 to vector 0x60: at least 3 ticks ").b(seen[0x60] >= 3);
    t.s(", none through the pic ");
    t.b(seen[0x20] == 0).s(", entry ").x(ioapic(0x14)).log();
    outb(0x43, 0x30);
}

// ---- fw_cfg
void fw_select(uint32_t key) {
    outw(0x510, key);
}
uint32_t fw_read(unsigned bytes) {
    uint32_t v = 0;
    for (unsigned i = 0; i < bytes; ++i)
        v |= inb(0x511) << (8 * i);
    return v;
}
void fw_cfg() {
    fw_select(0);
    char sig[5] = {};
    for (char &c : sig)
        c = char(inb(0x511));
    sig[4] = 0;
    fw_select(1);
    const uint32_t id = fw_read(4);
    fw_select(5);
    const uint32_t cpus = fw_read(2);
    fw_select(3);
    const uint32_t ram_low = fw_read(4), ram_high = fw_read(4);
    Line l;
    l.s("fw_cfg signature ").s(sig).s(" id ").x(id & 1).s(" cpus ").x(cpus);
    l.s(" ram ").x(ram_high).s(" ").x(ram_low).log();
    fw_select(0x14);
    const uint32_t size = fw_read(4);
    fw_select(0x15);
    char cmdline[64] = {};
    for (uint32_t i = 0; i < size && i + 1 < sizeof cmdline; ++i)
        cmdline[i] = char(inb(0x511));
    fw_select(0x0F);
    const uint32_t max_cpus = fw_read(2);
    fw_select(0x1234);
    const uint32_t none = fw_read(4);
    Line c;
    c.s("fw_cfg cmdline size ").x(size).s(" '").s(cmdline).s("' max cpus ").x(max_cpus);
    c.s(" unknown key reads ").x(none).log();
}

// ---- CMOS and RTC
uint32_t cmos(uint32_t reg) {
    outb(0x70, reg);
    return inb(0x71);
}
bool bcd(uint32_t v, uint32_t limit) {
    return (v & 0xF) < 10 && (v >> 4) < 10 && v < limit;
}
void rtc() {
    Line s;
    s.s("cmos status a ").x(cmos(0x0A) & 0x7F).s(" b ").x(cmos(0x0B)).s(" d ").x(cmos(0x0D));
    s.s(" century ").x(cmos(0x32)).log();
    Line m;
    m.s("cmos memory base ").x(cmos(0x15) | cmos(0x16) << 8).s(" extended ");
    m.x(cmos(0x17) | cmos(0x18) << 8).s(" ").x(cmos(0x30) | cmos(0x31) << 8);
    m.s(" above 16 MiB ").x(cmos(0x34) | cmos(0x35) << 8).s(" above 4 GiB ");
    m.x(cmos(0x5B) | cmos(0x5C) << 8 | cmos(0x5D) << 16).s(" cpus ").x(cmos(0x5F)).log();
    Line t;
    t.s("rtc time in bcd: ").b(bcd(cmos(0), 0x60) && bcd(cmos(2), 0x60) && bcd(cmos(4), 0x24));
    t.s(" date ").b(bcd(cmos(7), 0x32) && bcd(cmos(8), 0x13) && bcd(cmos(9), 0xA0)).log();
    outb(0x70, 0x3F);
    outb(0x71, 0x5A);
    Line w;
    w.s("cmos byte 0x3f written 0x5a reads ").x(cmos(0x3F)).log();
}

// ---- ports 0x61 and 0x92, the PCI host bridge
void system_ports() {
    outb(0x61, 0x03);
    const uint32_t on = inb(0x61) & 0x0F;
    outb(0x61, 0x00);
    const uint32_t off = inb(0x61) & 0x0F;
    const uint32_t refresh = inb(0x61) & 0x10;
    bool toggled = false;
    for (int i = 0; i < 100000 && !toggled; ++i)
        toggled = (inb(0x61) & 0x10) != refresh;
    Line p;
    p.s("port 0x61 gate and speaker ").x(on).s(" then ").x(off).s(", refresh toggles ");
    p.b(toggled).log();
    // Channel 2 in mode 0, as a kernel times its processor: gate on, speaker off, a count
    // of 10 ms; the output is low while it counts and rises at the end.
    outb(0x61, (inb(0x61) & ~0x02u) | 0x01);
    outb(0x43, 0xB0);
    outb(0x42, 11932 & 0xFF), outb(0x42, 11932 >> 8);
    const bool low = (inb(0x61) & 0x20) == 0;
    uint32_t polls = 0;
    while (!(inb(0x61) & 0x20) && polls < 100000000)
        polls = polls + 1;
    outb(0x43, 0x80); // latch channel 2
    const uint32_t latched = inb(0x42) | inb(0x42) << 8;
    outb(0x61, 0x00);
    Line c;
    c.s("pit channel 2 mode 0: low while counting ").b(low).s(", rises ");
    c.b(polls < 100000000).s(", at zero or past it ").b(latched == 0 || latched > 11932).log();
    // A20 stays on: this kernel runs at 1 MiB, which a cleared A20 would fold onto 0.
    const uint32_t a20 = inb(0x92);
    outb(0x92, 0x02);
    Line a;
    a.s("port 0x64 ")
        .x(inb(0x64))
        .s(", port 0x92 ")
        .x(a20)
        .s(", written 0x02 reads ")
        .x(inb(0x92))
        .log();
}

uint32_t pci(uint32_t device, uint32_t reg) {
    outl(0xCF8, 0x80000000u | device << 11 | reg);
    return inl(0xCFC);
}
void pci_host() {
    Line l;
    l.s("pci 0:0.0 id ").x(pci(0, 0)).s(" class ").x(pci(0, 8)).s(" header ");
    l.x(pci(0, 0x0C) & 0x00FF0000).s(" 0:31.0 ").x(pci(31, 0));
    outl(0xCF8, 0x80000004);
    l.s(" address reads ").x(inl(0xCF8)).log();
    outl(0xCF8, 0);
}

// ---- COM1
void com1() {
    const uint32_t p = 0x3F8;
    outb(p + 7, 0xA5);
    const uint32_t scratch = inb(p + 7);
    outb(p + 1, 0x00);
    const uint32_t iir = inb(p + 2);
    outb(p + 4, 0x0B);
    const uint32_t mcr = inb(p + 4);
    outb(p + 4, 0x00);
    Line l;
    l.s("com1 scratch ").x(scratch).s(" ier ").x(inb(p + 1)).s(" iir ").x(iir).s(" lcr ");
    l.x(inb(p + 3)).s(" mcr ").x(mcr).s(" lsr ").x(inb(p + 5)).s(" msr ").x(inb(p + 6) & 0x0F);
    l.log();
}

// ---- HPET
void hpet() {
    const uint32_t caps = mmio(hpet_base), period = mmio(hpet_base + 4);
    mmio(hpet_base + 0x10, 0); // halted
    mmio(hpet_base + 0xF0, 0), mmio(hpet_base + 0xF4, 0);
    const uint32_t halted = mmio(hpet_base + 0xF0);
    mmio(hpet_base + 0x10, 1);
    spin_for(1000);
    const uint32_t c1 = mmio(hpet_base + 0xF0);
    spin_for(1000);
    const uint32_t c2 = mmio(hpet_base + 0xF0);
    Line l;
    l.s("hpet caps ").x(caps).s(" period ").x(period).s(" timer 0 ");
    l.x(mmio(hpet_base + 0x100) & 0x30).s(" routes ").x(mmio(hpet_base + 0x104));
    l.s(", halted counter ").x(halted);
    l.s(", counts up ").b(c1 > 0 && c2 > c1).log();

    // Comparator 0 one-shot, through the legacy route to IRQ 0: the IO-APIC's pin 2.
    clear_seen();
    ioapic(0x15, 0);
    ioapic(0x14, 0x61);
    mmio(hpet_base + 0x10, 3); // enabled, legacy route
    mmio(hpet_base + 0x108, mmio(hpet_base + 0xF0) + 100000), mmio(hpet_base + 0x10C, 0);
    mmio(hpet_base + 0x100, 0x4); // enabled once the comparator holds its time
    sti();
    while (seen[0x61] == 0)
        sti_hlt();
    spin_for(200000);
    cli();
    Line c;
    c.s("hpet comparator 0 through irq 0: ").x(seen[0x61]).s(" interrupt").log();
    mmio(hpet_base + 0x100, 0);
    mmio(hpet_base + 0x10, 0);
    ioapic(0x14, 0x10000);
}

} // namespace

// The shared entry's ring-3 path, which this kernel never takes.
extern "C" void user_main() {
    spin();
}

extern "C" void kernel_main(uint32_t, const uint32_t *) {
    gdt[1] = descriptor(0, 0xFFFFF, 0x9A, 0xC);
    gdt[2] = descriptor(0, 0xFFFFF, 0x92, 0xC);
    gdt[3] = descriptor(addr(&tss), sizeof tss - 1, 0x89, 0);
    tss.iomap_base = sizeof tss;
    gate(2, trap_2);
    gate(8, trap_8);
    gate(13, trap_13);
    gate(14, trap_14);
    gate(0x20, trap_32);
    gate(0x40, trap_64);
    gate(0x41, trap_65);
    gate(0x50, trap_80);
    gate(0x51, trap_81);
    gate(0x60, trap_96);
    gate(0x61, trap_97);
    gate(0x70, trap_112);
    gate(0xFF, trap_255);
    TableRegister gdtr{sizeof gdt - 1, addr(gdt)}, idtr{sizeof idt - 1, addr(idt)};
    load_tables(&gdtr, &idtr, 0x18);
    quiet_legacy();

    cpu_model();
    apic_registers();
    self_ipis();
    apic_timer();
    pic_through_lint0();
    io_apic();
    fw_cfg();
    rtc();
    system_ports();
    pci_host();
    com1();
    hpet();
    sim_log("done");
    spin();
}
