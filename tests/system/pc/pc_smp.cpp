// A PC test kernel for several processors. The boot processor reads the processor count
// from fw_cfg and starts each application processor in turn with INIT, STARTUP, STARTUP
// through a real-mode trampoline at 0x8000 into protected mode (pc_smp_start.S); each
// reports its APIC ID, IA32_APIC_BASE and CPUID's APIC ID and increments a shared counter
// with LOCK. The boot processor then sends each one a fixed IPI and an NMI and waits for the
// answer IPI, reaches them all with the all-excluding-self shorthand and with one logical
// destination, has every processor add to one counter with LOCK at once, routes the 8254
// through the IO-APIC to the last processor, sends a running processor a second STARTUP
// (ignored) and another INIT and STARTUP (it starts again), and ends through the debug-exit
// port with status 0x10 (QEMU's 33).
//
// A command-line word picks an ending on the first application processor instead, for the
// reference machine's own tests: `ap-halts` (it halts with interrupts off before it reports,
// and nothing can wake either processor), `ap-triple-fault` (it raises INT3 with an empty
// IDT), `init-boot-processor` (it sends INIT to processor 0), `init-itself` (it sends INIT
// to itself and so waits for a STARTUP that never comes), `real-mode-halt` (it starts at a
// CLI; HLT at 0x7000 in real-address mode).
//
// The output goes to COM1, one processor at a time: each waits (halted, interrupts on) for
// the IPI that says the one before it is done, so that the text is the same on every PC
// whatever order the processors run in.
#include <stddef.h>
#include <stdint.h>

#include "pc_line.h"

extern "C" {
void load_tables(const void *gdtr, const void *idtr, uint32_t tss);
void load_idt(const void *idtr);
void outb(uint32_t port, uint32_t value);
uint32_t inb(uint32_t port);
void outw(uint32_t port, uint32_t value);
uint64_t rdmsr(uint32_t msr);
void wrmsr(uint32_t msr, uint64_t value);
uint32_t read_cr0();
void write_cr0(uint32_t);
void write_cr3(uint32_t);
uint32_t read_cr4();
void write_cr4(uint32_t);
void cpuid(uint32_t leaf, uint32_t out[4]);
void sti_hlt();
void sti();
void cli();
void lock_inc(volatile uint32_t *counter);
extern char ap_trampoline[], ap_trampoline_end[], ap_trampoline_gdtr[];
extern volatile uint32_t ap_arrivals;
void trap_8(), trap_13(), trap_14(), trap_2(), trap_64(), trap_65(), trap_80(), trap_81();
void trap_96(), trap_97(), trap_255();
void kernel_main(uint32_t magic, const uint32_t *info);
void user_main();
[[noreturn]] void ap_main(uint32_t arrival);
}

namespace {

// ---- COM1
void put(char c) {
    while (!(inb(0x3FD) & 0x20)) {
    }
    outb(0x3F8, uint8_t(c));
}
struct Line : LineOf<Line> {
    void print() {
        for (size_t i = 0; i < n; ++i)
            put(text[i]);
        put('\n');
    }
};

[[noreturn]] void exit_with(uint32_t value) {
    outb(0xF4, value);
    for (;;)
        cli();
}

// ---- descriptor tables: one GDT and IDT for every processor, a TSS for the boot one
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
TableRegister gdtr, idtr;

constexpr uint64_t descriptor(uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
    return uint64_t(limit & 0xFFFF) | uint64_t(base & 0xFFFFFF) << 16 | uint64_t(access) << 40 |
           uint64_t((limit >> 16) & 0xF) << 48 | uint64_t(flags) << 52 | uint64_t(base >> 24) << 56;
}
uint32_t addr(const void *p) {
    return reinterpret_cast<uint32_t>(p);
}
void gate(uint32_t vector, void (*handler)()) {
    uint32_t at = addr(reinterpret_cast<const void *>(handler));
    idt[vector] = uint64_t(at & 0xFFFF) | uint64_t(0x08) << 16 | uint64_t(0x8E) << 40 |
                  uint64_t(at >> 16) << 48;
}

// ---- the local APIC, each processor's own at the same address
constexpr uint32_t lapic_base = 0xFEE00000, ioapic_base = 0xFEC00000;
enum : uint32_t {
    APIC_ID = 0x20,
    APIC_EOI = 0xB0,
    APIC_LDR = 0xD0,
    APIC_SVR = 0xF0,
    APIC_ICR_LOW = 0x300,
    APIC_ICR_HIGH = 0x310,
};
uint32_t apic(uint32_t reg) {
    return *reinterpret_cast<volatile uint32_t *>(lapic_base + reg);
}
void apic(uint32_t reg, uint32_t v) {
    *reinterpret_cast<volatile uint32_t *>(lapic_base + reg) = v;
}
void ioapic(uint32_t reg, uint32_t v) {
    *reinterpret_cast<volatile uint32_t *>(ioapic_base) = reg;
    *reinterpret_cast<volatile uint32_t *>(ioapic_base + 0x10) = v;
}
uint32_t my_id() {
    return apic(APIC_ID) >> 24;
}
// ICR low words: delivery mode, level, trigger, destination mode, shorthand.
constexpr uint32_t icr_fixed = 0x0000, icr_lowest = 0x0100, icr_nmi = 0x0400, icr_init = 0x0500,
                   icr_startup = 0x0600, icr_logical = 0x0800, icr_assert = 0x4000,
                   icr_level = 0x8000, icr_all_but_self = 0xC0000;
void send(uint32_t destination, uint32_t low) {
    apic(APIC_ICR_HIGH, destination << 24);
    apic(APIC_ICR_LOW, low);
}

// Vectors: 0x40 the boot processor's question, 0x41 an answer to it, 0x50 a broadcast,
// 0x51 the signal to add, 0x60 the 8254 through the IO-APIC.
constexpr uint32_t ask = 0x40, answer = 0x41, broadcast = 0x50, add = 0x51, tick = 0x60, own = 0x61;
constexpr uint32_t most = 8, adds = 20000; // 8: one logical bit each
constexpr uint16_t trampoline = 0x8000;

volatile uint32_t started = 0;       // locked: application processors that reported
volatile uint32_t reported = 0;      // the arrival that printed last
volatile uint32_t asked[most];       // each processor: questions answered
volatile uint32_t nmis[most];        // NMIs taken
volatile uint32_t broadcasts = 0;    // locked: broadcasts taken
volatile uint32_t go[most];          // each processor: an add signal waits
volatile uint32_t total = 0;         // locked: the shared counter
volatile uint32_t finished = 0;      // locked: processors done adding
volatile uint32_t ticks[most];       // 8254 interrupts taken by each
volatile uint32_t strayed[most];     // own-state rounds that read another's frame or MSR
volatile uint32_t checked = 0;       // locked: processors done with their own-state rounds
volatile uint32_t tick_target = ~0u; // the processor that answers its third tick

enum class Ending {
    none,
    ap_halts,
    ap_triple_fault,
    init_boot_processor,
    init_itself,
    real_mode_halt
};
volatile Ending ending = Ending::none;

bool same(const char *a, const char *b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

struct TrapFrame {
    uint32_t edi, esi, ebp, esp_dummy, ebx, edx, ecx, eax;
    uint32_t vector, error, eip, cs, eflags;
};

// Halts with interrupts on until `done` holds: checked with interrupts off, then STI;HLT,
// whose interrupt shadow lets no interrupt slip in between.
template <typename Done> void wait_until(Done done) {
    for (;;) {
        cli();
        if (done())
            break;
        sti_hlt();
    }
    sti();
}

// Each processor's own state, checked while they all run: its own page directory (the low
// 32 MiB and the APIC pages identity-mapped by 4 MiB pages, and 0x40000000 on a frame of its
// own that holds its number) and its own IA32_SYSENTER_ESP. A TLB entry or an MSR carried
// from one processor to another reads the other's value.
constexpr uint32_t window = 0x40000000, sysenter_esp = 0x175, rounds = 20000;
alignas(4096) uint32_t directories[most][1024];
constexpr uint32_t own_frame(uint32_t id) {
    return (32 + 4 * id) << 20;
}
void check_own_state(uint32_t me) {
    uint32_t *pd = directories[me];
    constexpr uint32_t big = 0x83; // present, writable, 4 MiB
    for (uint32_t i = 0; i < 8; ++i)
        pd[i] = (i << 22) | big;
    pd[0xFEC00000 >> 22] = 0xFEC00000 | big;
    pd[window >> 22] = own_frame(me) | big;
    *reinterpret_cast<volatile uint32_t *>(own_frame(me)) = 0xA0 + me;
    wrmsr(sysenter_esp, 0x5000 + me);
    write_cr4(read_cr4() | 0x10); // PSE
    write_cr3(addr(pd));
    write_cr0(read_cr0() | 0x80000000);
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < rounds; ++i) {
        if (*reinterpret_cast<volatile uint32_t *>(window) != 0xA0 + me)
            ++wrong;
        // (RDMSR stops the reference machine's engine: a read every 100 rounds)
        if (i % 100 == 0 && uint32_t(rdmsr(sysenter_esp)) != 0x5000 + me)
            ++wrong;
    }
    write_cr0(read_cr0() & ~0x80000000u);
    strayed[me] = wrong;
}

void tables() {
    gdt[1] = descriptor(0, 0xFFFFF, 0x9A, 0xC);
    gdt[2] = descriptor(0, 0xFFFFF, 0x92, 0xC);
    gdt[3] = descriptor(addr(&tss), sizeof tss - 1, 0x89, 0);
    tss.iomap_base = sizeof tss;
    gate(2, trap_2);
    gate(8, trap_8);
    gate(13, trap_13);
    gate(14, trap_14);
    gate(ask, trap_64);
    gate(answer, trap_65);
    gate(broadcast, trap_80);
    gate(add, trap_81);
    gate(tick, trap_96);
    gate(own, trap_97);
    gate(0xFF, trap_255);
    gdtr = {sizeof gdt - 1, addr(gdt)};
    idtr = {sizeof idt - 1, addr(idt)};
    load_tables(&gdtr, &idtr, 0x18);
}

// The 8259A pair masked and the 8254 stopped: QEMU's firmware leaves its timer running.
void quiet_legacy() {
    outb(0x20, 0x11), outb(0xA0, 0x11);
    outb(0x21, 0x20), outb(0xA1, 0x28);
    outb(0x21, 0x04), outb(0xA1, 0x02);
    outb(0x21, 0x01), outb(0xA1, 0x01);
    outb(0x21, 0xFF), outb(0xA1, 0xFF);
    outb(0x43, 0x30);
}

uint32_t fw_cfg32(uint16_t key) {
    outw(0x510, key);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= inb(0x511) << (8 * i);
    return v;
}

void copy_trampoline() {
    const TableRegister g = gdtr;
    char *gdtr_field = ap_trampoline_gdtr;
    for (size_t i = 0; i < sizeof g; ++i)
        gdtr_field[i] = reinterpret_cast<const char *>(&g)[i];
    volatile char *to = reinterpret_cast<volatile char *>(trampoline);
    for (char *from = ap_trampoline; from < ap_trampoline_end; ++from)
        *to++ = *from;
}

// INIT (asserted, then deasserted), then STARTUP twice, as the processor's manuals give it.
void start(uint32_t id) {
    uint32_t page = trampoline;
    if (ending == Ending::real_mode_halt) {
        page = 0x7000;
        *reinterpret_cast<volatile uint16_t *>(page) = 0xF4FA; // CLI; HLT
    }
    send(id, icr_init | icr_assert | icr_level);
    send(id, icr_init | icr_level);
    send(id, icr_startup | icr_assert | (page >> 12));
    send(id, icr_startup | icr_assert | (page >> 12));
}

} // namespace

extern "C" void trap(TrapFrame *f) {
    const uint32_t v = f->vector, me = my_id();
    if (v == 8 || v == 13 || v == 14) {
        Line l;
        l.s("unexpected vector ").x(v).s(" error ").x(f->error).s(" at ").x(f->eip);
        l.s(" on processor ").u(me).print();
        exit_with(0x7E);
    }
    if (v == 0xFF || me >= most)
        return; // the spurious vector takes no EOI
    if (v == 2) {
        nmis[me] = nmis[me] + 1;
        send(0, icr_fixed | icr_assert | answer);
        return;
    }
    if (v == ask) {
        asked[me] = asked[me] + 1;
        send(0, icr_fixed | icr_assert | answer);
    } else if (v == broadcast) {
        lock_inc(&broadcasts);
        send(0, icr_fixed | icr_assert | answer);
    } else if (v == add) {
        go[me] = 1;
    } else if (v == own) {
        go[me] = 2;
    } else if (v == tick) {
        ticks[me] = ticks[me] + 1;
        if (me == tick_target && ticks[me] == 3)
            send(0, icr_fixed | icr_assert | answer);
    }
    apic(APIC_EOI, 0);
}

// pc_entry.S's ring 3 entry calls it; this kernel never enters ring 3.
extern "C" void user_main() {
    exit_with(0x7C);
}

// An application processor, in protected mode on its own stack, after `arrival` others.
extern "C" [[noreturn]] void ap_main(uint32_t arrival) {
    load_idt(&idtr);
    apic(APIC_SVR, 0x1FF);
    const uint32_t me = my_id();
    if (ending == Ending::ap_halts) {
        for (;;)
            asm volatile("cli; hlt");
    } else if (ending == Ending::ap_triple_fault) {
        static const TableRegister empty = {0, 0};
        load_idt(&empty);
        asm volatile("int3");
    } else if (ending == Ending::init_boot_processor) {
        send(0, icr_init | icr_assert | icr_level);
    } else if (ending == Ending::init_itself) {
        apic(APIC_ICR_LOW, icr_init | icr_assert | icr_level | 0x40000); // shorthand self
        for (;;)
            lock_inc(&total); // never runs on: the INIT stopped this processor
    }
    apic(APIC_LDR, (1u << me) << 24); // flat model: one bit each
    uint32_t leaf1[4];
    cpuid(1, leaf1);
    const uint64_t base = rdmsr(0x1B);
    Line l;
    l.s("processor ").u(me).s(" up (arrival ").u(arrival).s("): apic id ").x(apic(APIC_ID));
    l.s(", cpuid apic id ").u(leaf1[1] >> 24).s(", apic base ").x(uint32_t(base));
    l.s(", bsp bit ").b(base & 0x100).print();
    lock_inc(&started);
    reported = arrival + 1;
    send(0, icr_fixed | icr_assert | answer);
    for (;;) {
        cli();
        if (me < most && go[me] == 2) {
            go[me] = 0;
            sti();
            check_own_state(me);
            lock_inc(&checked);
            send(0, icr_fixed | icr_assert | answer);
            continue;
        }
        if (me < most && go[me]) {
            go[me] = 0;
            sti();
            for (uint32_t i = 0; i < adds; ++i)
                lock_inc(&total);
            lock_inc(&finished);
            send(0, icr_fixed | icr_assert | answer);
            continue;
        }
        sti_hlt();
    }
}

extern "C" void kernel_main(uint32_t, const uint32_t *info) {
    if (info[0] & 0x4) { // a command line
        const char *word = reinterpret_cast<const char *>(info[4]);
        if (same(word, "ap-halts"))
            ending = Ending::ap_halts;
        else if (same(word, "ap-triple-fault"))
            ending = Ending::ap_triple_fault;
        else if (same(word, "init-boot-processor"))
            ending = Ending::init_boot_processor;
        else if (same(word, "init-itself"))
            ending = Ending::init_itself;
        else if (same(word, "real-mode-halt"))
            ending = Ending::real_mode_halt;
    }
    tables();
    quiet_legacy();
    apic(APIC_SVR, 0x1FF);
    const uint32_t n = fw_cfg32(0x05) & 0xFFFF;
    const uint64_t base = rdmsr(0x1B);
    Line first;
    first.s("fw_cfg: ").u(n).s(" processors; boot processor apic id ").x(apic(APIC_ID));
    first.s(", apic base ").x(uint32_t(base)).s(", bsp bit ").b(base & 0x100).print();
    if (n < 1 || n > most) {
        Line l;
        l.s("this kernel takes 1 to ").u(most).s(" processors").print();
        exit_with(0x7D);
    }
    copy_trampoline();
    sti();

    // Start-up, one processor at a time, each reporting before the next starts.
    for (uint32_t id = 1; id < n; ++id) {
        start(id);
        wait_until([&] { return reported == id; });
    }
    Line up;
    up.s("started ").u(started).s(" of ").u(n - 1).s(", arrivals ").u(ap_arrivals).print();

    // A fixed IPI, then an NMI, to each: each answers with an IPI of its own.
    for (uint32_t id = 1; id < n; ++id) {
        send(id, icr_fixed | icr_assert | ask);
        wait_until([&] { return asked[id] == 1; });
        send(id, icr_nmi | icr_assert);
        wait_until([&] { return nmis[id] == 1; });
        Line l;
        l.s("processor ").u(id).s(": fixed ipi answered ").u(asked[id]).s(", nmi answered ");
        l.u(nmis[id]).print();
    }
    Line mine;
    mine.s("boot processor took none of them: ").b(asked[0] == 0 && nmis[0] == 0).print();

    // Every other processor by shorthand, then by one logical destination of all their bits.
    send(0, icr_fixed | icr_assert | icr_all_but_self | broadcast);
    wait_until([&] { return broadcasts == n - 1; });
    uint32_t bits = 0;
    for (uint32_t id = 1; id < n; ++id)
        bits |= 1u << id;
    send(bits, icr_fixed | icr_assert | icr_logical | broadcast);
    const uint32_t logical_reached = 2 * (n - 1);
    wait_until([&] { return broadcasts == logical_reached; });
    // Lowest priority to the same set: one of them.
    send(bits, icr_lowest | icr_assert | icr_logical | broadcast);
    wait_until([&] { return broadcasts == logical_reached + (n > 1 ? 1 : 0); });
    Line b;
    b.s("all excluding self and logical ").x(bits).s(" then lowest priority: ");
    b.u(broadcasts).s(" taken").print();

    // Every processor adds to one counter with LOCK, all at once; the boot processor's adds
    // under a fast 8254 through IO-APIC pin 2 (each interrupt must return to where it came).
    ioapic(0x10 + 2 * 2 + 1, 0);
    ioapic(0x10 + 2 * 2, tick);
    outb(0x43, 0x34);
    outb(0x40, 20), outb(0x40, 0);
    for (uint32_t id = 1; id < n; ++id)
        send(id, icr_fixed | icr_assert | add);
    for (uint32_t i = 0; i < adds; ++i)
        lock_inc(&total);
    ioapic(0x10 + 2 * 2, 0x10000 | tick);
    outb(0x43, 0x30);
    wait_until([&] { return finished == n - 1; });
    ticks[0] = 0;
    Line sum;
    sum.s("locked adds: ").u(total).s(" of ").u(n * adds).print();

    // Every processor its own page tables and MSR, all at once.
    for (uint32_t id = 1; id < n; ++id)
        send(id, icr_fixed | icr_assert | own);
    check_own_state(0);
    wait_until([&] { return checked == n - 1; });
    for (uint32_t id = 0; id < n; ++id) {
        Line o;
        o.s("processor ").u(id).s(" read its own frame ").u(rounds).s(" times and its msr ");
        o.u(rounds / 100).s(" times, another's ").u(strayed[id]).print();
    }

    // The 8254 through IO-APIC pin 2 to the last processor alone.
    if (n > 1) {
        tick_target = n - 1;
        ioapic(0x10 + 2 * 2 + 1, (n - 1) << 24);
        ioapic(0x10 + 2 * 2, tick);
        outb(0x43, 0x34);
        outb(0x40, 1193 & 0xFF), outb(0x40, 1193 >> 8);
        wait_until([&] { return ticks[n - 1] >= 3; });
        ioapic(0x10 + 2 * 2, 0x10000 | tick);
        outb(0x43, 0x30);
        Line t;
        t.s("ioapic pin 2 to processor ").u(n - 1).s(": 3 ticks there ").b(ticks[n - 1] >= 3);
        t.s(", none on the boot processor ").b(ticks[0] == 0).print();

        // A second STARTUP to a processor that runs: ignored, it still answers from its loop.
        send(1, icr_startup | icr_assert | (trampoline >> 12));
        send(1, icr_fixed | icr_assert | ask);
        wait_until([&] { return asked[1] == 2; });
        Line s;
        s.s("startup to running processor 1: ignored ").b(ap_arrivals == n - 1).print();

        // INIT and STARTUP again: it starts over from the trampoline.
        const uint32_t again = ap_arrivals;
        start(1);
        wait_until([&] { return reported == again + 1; });
    }
    Line done;
    done.s("done: ").u(started).s(" reports").print();
    exit_with(0x10);
}
