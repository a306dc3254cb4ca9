// examplehv: the smallest hypervisor kernel that runs pagepoke and the paging suite as
// written in docs/guest-protocol.md, meant to be read and copied. A Multiboot kernel for
// QEMU's loader (scripts/pagepoke-under examplehv runs it); the guest is module 0.
//
// How it keeps the guest in its place, in the fewest lines:
//   - Memory. Physical memory below 24 MiB is the guest's, at its own addresses; this kernel
//     lies at 24 MiB and runs at 0xFC000000, above the highest guest address it hands over.
//   - Paging. No shadow tables: the guest's own directory is loaded into CR3, with one
//     directory entry of this kernel's added at 0xFC000000 (supervisor only). The processor
//     then does everything the guest relies on: rights in both levels, accessed and dirty
//     bits, INVLPG, and a TLB flush when CR3 is loaded again.
//   - Contexts. The guest's kernel context runs at ring 1: supervisor for paging, so it
//     reaches supervisor-only pages, and CR0.WP makes read-only bind it too. IOPL 1 lets it
//     run CLI, STI, PUSHF and POPF itself. The user context (hv_iret) runs at ring 3, IOPL 0.
//   - Traps. Every exception and INT 0xDE enter ring 0 here. A page fault, or any exception
//     with a handler registered, enters that handler in the kernel context with nothing
//     pushed: on the faulting stack from the kernel context, on the trap stack from the user
//     context. MOV r32, CR2 in the kernel context faults (ring 1) and is emulated.
//   - Interrupts. The 8259A pair is masked: a correct guest never enables them anyway.
//
// What a real hypervisor adds, and why this one is only an example: the guest's tables name
// host frames directly, so a guest can map any frame, this kernel's included. A hypervisor
// that must contain its guest shadows the tables instead (hvkernel/shadow.cpp).

#include "console/console.h"
#include "hv/hv.h"
#include "hv/hv_rules.h" // the one instruction emulated
#include "hv/hv_table.h"
#include "layout.h"
#include "multiboot/multiboot.h"
#include "payload/status.h" // status 1, a pass, is the suite's too
#include "string/string.h"
#include "x86/descriptor.h"
#include "x86/paging.h"
#include "x86/pc_ports.h"
#include "x86/vectors.h"
#include "x86/x86.h"

namespace {

constexpr uint32_t guest_memory = EXH_PHYS; // the guest's memory ends where we begin
static_assert(guest_memory == 24u << 20);
constexpr uint32_t area = EXH_AREA;
constexpr uint32_t maxvaddr = area - 1; // ECX at entry: the guest's addresses end below us
constexpr uint32_t area_pde = paging_directory_index(area);

// Selectors (layout.h): ring 0 code and data, ring 1 code and stack, ring 3 code and data
// (also the data segment of both guest rings), the task-state segment.
constexpr uint16_t sel_code0 = EXH_SEL_CODE0, sel_data0 = EXH_SEL_DATA0, sel_code1 = EXH_SEL_CODE1,
                   sel_stack1 = EXH_SEL_STACK1, sel_code3 = EXH_SEL_CODE3,
                   sel_data3 = EXH_SEL_DATA3, sel_tss = EXH_SEL_TSS;
static_assert(sel_code0 == x86_selector(1, 0) && sel_data0 == x86_selector(2, 0) &&
              sel_code1 == x86_selector(3, 1) && sel_stack1 == x86_selector(4, 1) &&
              sel_code3 == x86_selector(5, 3) && sel_data3 == x86_selector(6, 3) &&
              sel_tss == x86_selector(7, 0));

constexpr uint32_t eflags_iopl1 = x86_eflags_iopl(1);
// The flags the guest may choose for its user context (the arithmetic flags, and IF).
constexpr uint32_t eflags_user_choice = HV_IRET_EFLAGS_CHOICE;

} // namespace

// The trap frame boot.S builds: PUSHA's registers, the vector and error code, then what the
// processor pushed. Every trap this kernel takes from a guest comes from ring 1 or 3, so ESP
// and SS are always there.
struct exh_frame {
    uint32_t edi, esi, ebp, esp_pusha, ebx, edx, ecx, eax;
    uint32_t vector, error;
    uint32_t eip, cs, eflags, esp, ss;
};
static_assert(sizeof(exh_frame) == 60);

extern "C" {
extern uint32_t exh_boot_directory[1024];
extern uint32_t exh_area_table[1024];
void exh_load_tables(const void *gdtr, const void *idtr, uint32_t tss);
[[noreturn]] void exh_enter(exh_frame *frame);
void exh_trap0(), exh_trap1(), exh_trap2(), exh_trap3(), exh_trap4(), exh_trap5(), exh_trap6(),
    exh_trap7(), exh_trap8(), exh_trap9(), exh_trap10(), exh_trap11(), exh_trap12(), exh_trap13(),
    exh_trap14(), exh_trap15(), exh_trap16(), exh_trap17(), exh_trap18(), exh_trap19(),
    exh_trap_hypercall();
extern uint8_t exh_stack[EXH_STACK_SIZE];
}

namespace {

struct [[gnu::packed]] table_register {
    uint16_t limit;
    uint32_t base;
};

uint64_t gdt[8];
uint64_t idt[256];
x86_tss tss; // only ESP0 and SS0 are used

// What the guest told us: its handlers, its trap stack, and the last page fault's address.
uint32_t handler[256];
bool has_handler[256];
uint32_t trap_stack, last_cr2;

constexpr uint64_t segment(uint8_t access) { // flat: base 0, limit 4 GiB, 32-bit
    return x86_segment_quad(x86_segment_encode(0, 0xFFFFF, access, X86_FLAGS_4K_32BIT));
}
uint64_t system_segment(uint32_t base, uint32_t limit, uint8_t access) {
    return x86_segment_quad(x86_segment_encode(base, limit, access, 0));
}
uint64_t gate(void (*entry)(), unsigned dpl) { // a 32-bit interrupt gate into ring 0
    const uint32_t at = uint32_t(reinterpret_cast<uintptr_t>(entry));
    return x86_gate_quad(x86_gate_encode(at, sel_code0, x86_gate_interrupt(dpl)));
}

void setup_tables() {
    gdt[1] = segment(x86_access_code(0));
    gdt[2] = segment(x86_access_data(0));
    gdt[3] = segment(x86_access_code(1));
    gdt[4] = segment(x86_access_data(1)); // ring 1 stack
    gdt[5] = segment(x86_access_code(3));
    gdt[6] = segment(x86_access_data(3));
    tss.esp0 = uint32_t(reinterpret_cast<uintptr_t>(exh_stack + sizeof(exh_stack)));
    tss.ss0 = sel_data0;
    gdt[7] = system_segment(uint32_t(reinterpret_cast<uintptr_t>(&tss)), sizeof(tss) - 1,
                            X86_ACCESS_TSS32);
    void (*const traps[20])() = {exh_trap0,  exh_trap1,  exh_trap2,  exh_trap3,  exh_trap4,
                                 exh_trap5,  exh_trap6,  exh_trap7,  exh_trap8,  exh_trap9,
                                 exh_trap10, exh_trap11, exh_trap12, exh_trap13, exh_trap14,
                                 exh_trap15, exh_trap16, exh_trap17, exh_trap18, exh_trap19};
    for (unsigned v = 0; v < 20; ++v)
        idt[v] = gate(traps[v], 0);
    idt[HV_TRAP_VECTOR] = gate(exh_trap_hypercall, 3); // INT 0xDE from both guest rings
    static const table_register gdtr = {sizeof(gdt) - 1,
                                        uint32_t(reinterpret_cast<uintptr_t>(gdt))};
    static const table_register idtr = {sizeof(idt) - 1,
                                        uint32_t(reinterpret_cast<uintptr_t>(idt))};
    exh_load_tables(&gdtr, &idtr, sel_tss);
}

// The end of a run this kernel decides: the verdict line of the guest protocol's roads, then
// QEMU's isa-debug-exit port, which ends QEMU with status (value << 1) | 1.
[[noreturn]] void stop(uint32_t value) {
    x86_out32(QEMU_DEBUG_EXIT, value);
    for (;;) // without the exit device: halted with interrupts disabled
        __asm__ volatile("cli; hlt");
}
[[noreturn]] void fail(const char *reason, const char *detail) {
    log_printf("guest did not exit (fail: %s: %s)", reason, detail);
    stop(1);
}

bool user_context(const exh_frame *f) {
    return (f->cs & 3) == 3;
}

// Guest memory is read here through the guest's own translation (its directory is in CR3),
// so an address must lie below this kernel and the words must be mapped: a fault in ring 0
// ends the run.
bool guest_range(uint32_t at, uint32_t bytes) {
    return at <= maxvaddr && bytes <= maxvaddr - at + 1;
}

// Enters the guest's kernel context at `eip` on `esp` with interrupts disabled.
void to_kernel_context(exh_frame *f, uint32_t eip, uint32_t esp) {
    f->eip = eip, f->esp = esp;
    f->cs = sel_code1, f->ss = sel_stack1;
    f->eflags = X86_EFLAGS_FIXED | eflags_iopl1;
}

// A trap the guest has a handler for enters it; nothing is pushed.
void deliver(exh_frame *f, uint32_t vector) {
    char what[96];
    if (!has_handler[vector]) {
        snprintf(what, sizeof what,
                 "vector %u (error code 0x%x) at 0x%08x, CR2 0x%08x, with no handler", f->vector,
                 f->error, f->eip, x86_get_cr2());
        fail("unhandled_fault", what);
    }
    if (f->eip == handler[vector]) {
        snprintf(what, sizeof what, "vector %u entering its handler at 0x%08x", vector, f->eip);
        fail("unhandled_fault", what);
    }
    if (vector == X86_VECTOR_PAGE_FAULT)
        last_cr2 = x86_get_cr2();
    to_kernel_context(f, handler[vector], user_context(f) ? trap_stack : f->esp);
}

// MOV r32, CR2 (0F 20 D0+r) in the kernel context: the last page fault's address.
bool emulate_mov_cr2(exh_frame *f) {
    if (user_context(f) || !guest_range(f->eip, hv_mov_cr2_length))
        return false;
    const auto *insn = reinterpret_cast<const uint8_t *>(uintptr_t(f->eip));
    const int reg = hv_mov_cr2_register(insn, hv_mov_cr2_length);
    if (reg < 0)
        return false;
    uint32_t *regs[8] = {&f->eax, &f->ecx, &f->edx, &f->ebx, &f->esp, &f->ebp, &f->esi, &f->edi};
    *regs[reg] = last_cr2;
    f->eip += hv_mov_cr2_length;
    return true;
}

// The hypercalls: EAX the operation, the argument words at the guest's ESP.
void hypercall(exh_frame *f) {
    const uint32_t op = f->eax;
    const hv_op_info *info = hv_op_lookup(op); // its argument words and who may call it
    const uint32_t n = info ? info->words : 0;
    char what[96];
    if (!guest_range(f->esp, 4 * n)) {
        snprintf(what, sizeof what, "hypercall %u: its arguments at 0x%08x lie outside the guest",
                 op, f->esp);
        fail("unhandled_fault", what);
    }
    const auto *a = reinterpret_cast<const volatile uint32_t *>(uintptr_t(f->esp));
    if (info && info->kernel_only && user_context(f)) {
        snprintf(what, sizeof what, "hypercall %u is not allowed from the user context", op);
        fail("unhandled_fault", what);
    }
    switch (op) {
    case HV_OP_EXIT: // hv_exit(status): the runner stops here first; without it, QEMU ends.
        log_printf("examplehv: the guest exited with status %d", int32_t(a[0]));
        stop(int32_t(a[0]) == PAGEPOKE_STATUS_PASS ? 0 : 1);
    case HV_OP_IRET: // hv_iret(entry, eflags, user stack, trap stack, 0): into the user context
        if (!guest_range(a[0], 1) || a[2] > maxvaddr + 1 || a[3] > maxvaddr + 1)
            fail("unhandled_fault", "hv_iret: an address outside the guest");
        trap_stack = a[3];
        f->eip = a[0], f->esp = a[2];
        f->cs = sel_code3, f->ss = sel_data3;
        f->eflags = X86_EFLAGS_FIXED | (a[1] & eflags_user_choice);
        return;
    case HV_OP_SET_IDT_ENTRY: // hv_set_idt_entry(vector, handler, 1)
        if (a[0] > 255 || !guest_range(a[1], 1))
            fail("unhandled_fault", "hv_set_idt_entry: a vector or handler out of range");
        handler[a[0]] = a[1], has_handler[a[0]] = true;
        f->eax = 0;
        return;
    case HV_OP_SET_PAGE_DIRECTORY: { // hv_set_page_directory(directory, 0): the guest's own, with
                                     // our entry added
        if ((a[0] & (X86_PAGE_SIZE - 1)) != 0 || a[0] > guest_memory - X86_PAGE_SIZE)
            fail("unhandled_fault", "hv_set_page_directory: not a 4 KiB frame of the guest");
        // Guest memory is mapped at its own addresses. Our entry goes in first: the directory
        // may be the one in force, and this code runs through that entry.
        auto *dir = reinterpret_cast<uint32_t *>(uintptr_t(a[0]));
        dir[area_pde] = exh_boot_directory[area_pde];
        for (uint32_t i = area_pde + 1; i < PAGING_ENTRIES; ++i)
            dir[i] = 0;
        x86_set_cr3(a[0]); // flushes the TLB, also for the directory already in force
        f->eax = 0;
        return;
    }
    case HV_OP_INVALIDATE_PAGE: // hv_invalidate_page(vaddr)
        if (a[0] <= maxvaddr)
            __asm__ volatile("invlpg (%0)" : : "r"(a[0]) : "memory");
        f->eax = 0;
        return;
    default:
        f->eax = uint32_t(-1);
        return;
    }
}

// Copies module 0, a 32-bit ELF executable, into guest memory by its program headers and
// returns its entry point.
uint32_t load_guest(const uint32_t *info) {
    if (!(info[0] & MULTIBOOT_MODS) || info[5] == 0) // flags, mods_count
        fail("internal_error", "no module: give the guest image as module 0");
    const uint32_t *mod = reinterpret_cast<const uint32_t *>(uintptr_t(info[6]));
    const uint32_t start = mod[0], end = mod[1];
    if (start < guest_memory || end > area || end - start < 52)
        fail("internal_error", "module 0 must lie above guest memory, below 0xFC000000");
    const auto *elf = reinterpret_cast<const uint8_t *>(uintptr_t(start));
    auto word = [&](uint32_t at) { // little-endian, within the module
        uint32_t v;
        memcpy(&v, elf + at, 4);
        return v;
    };
    if (word(0) != 0x464C457F || elf[4] != 1 || (word(16) & 0xFFFF0000u) != 0x00030000u)
        fail("internal_error", "module 0 is not a 32-bit i386 ELF executable");
    const uint32_t phoff = word(28), phnum = word(44) & 0xFFFF;
    for (uint32_t i = 0; i < phnum; ++i) {
        const uint32_t ph = phoff + i * 32;
        if (ph + 32 > end - start)
            fail("internal_error", "module 0's program headers run past its end");
        if (word(ph) != 1) // PT_LOAD
            continue;
        const uint32_t offset = word(ph + 4), paddr = word(ph + 12), filesz = word(ph + 16),
                       memsz = word(ph + 20);
        if (filesz > memsz || offset > end - start || filesz > end - start - offset ||
            paddr >= guest_memory || memsz > guest_memory - paddr)
            fail("internal_error", "a segment of module 0 does not fit in guest memory");
        auto *to = reinterpret_cast<uint8_t *>(uintptr_t(paddr));
        memcpy(to, elf + offset, filesz);
        for (uint32_t b = filesz; b < memsz; ++b)
            to[b] = 0;
    }
    return word(24);
}

} // namespace

extern "C" void exh_trap(exh_frame *f) {
    if ((f->cs & 3) == 0) {
        // A fault of this kernel's own; a second one on the way out stops at once.
        static bool failing = false;
        if (failing)
            stop(1);
        failing = true;
        char what[96];
        snprintf(what, sizeof what,
                 "vector %u (error code 0x%x) in examplehv at 0x%08x, CR2 0x%08x", f->vector,
                 f->error, f->eip, x86_get_cr2());
        fail("internal_error", what);
    }
    if (f->vector == HV_TRAP_VECTOR)
        hypercall(f);
    else if (f->vector == X86_VECTOR_GENERAL_PROTECTION && emulate_mov_cr2(f))
        return;
    else
        deliver(f, f->vector);
}

extern "C" [[noreturn]] void exh_main(uint32_t magic, uint32_t info_phys) {
    log_printf("examplehv: an example hypervisor kernel");
    if (magic != MULTIBOOT_BOOTLOADER_MAGIC)
        fail("internal_error", "not started by a Multiboot loader");
    setup_tables();
    x86_out8(PIC_MASTER_DATA, 0xFF); // both 8259As masked: no interrupt reaches the guest
    x86_out8(PIC_SLAVE_DATA, 0xFF);
    const uint32_t entry = load_guest(reinterpret_cast<const uint32_t *>(uintptr_t(info_phys)));
    // The boot view the guest starts in: its memory at its own addresses (the boot
    // directory's first six entries); the entry that mapped this kernel at 24 MiB goes.
    exh_boot_directory[guest_memory >> 22] = 0;
    x86_set_cr3(x86_get_cr3());

    exh_frame f = {};
    f.eax = HV_GUEST_MAGIC;
    f.ebx = guest_memory / X86_PAGE_SIZE; // frames
    f.ecx = maxvaddr;
    to_kernel_context(&f, entry, 0);
    exh_enter(&f);
}
