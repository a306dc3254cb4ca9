// The hypervisor's descriptor tables and task-state segment, and the timer.
#include "tables.h"

#include "hvk.h"
#include "x86/descriptor.h"
#include "x86/x86.h"

namespace {

constexpr uint8_t access_code(uint8_t dpl) {
    return uint8_t(0x9A | dpl << 5);
}
constexpr uint8_t access_data(uint8_t dpl) {
    return uint8_t(0x92 | dpl << 5);
}
constexpr uint8_t gate_interrupt(uint8_t dpl) {
    return uint8_t(X86_GATE_INTERRUPT32 | dpl << 5);
}

x86_segment_descriptor gdt[6];
x86_gate idt[256];
x86_tss tss;

static_assert(HVK_TSS_SEL == 1 * 8 && HVK_CODE_SEL == 2 * 8 && HVK_DATA_SEL == 3 * 8);
static_assert(HVK_GUEST_CODE_SEL == (4 * 8 | 3) && HVK_GUEST_DATA_SEL == (5 * 8 | 3));
static_assert(access_code(3) == 0xFA && access_data(0) == 0x92 && gate_interrupt(3) == 0xEE);

constexpr uint32_t pit_hz = 1193182, tick_hz = 100;

uint32_t address(const void *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

} // namespace

void hvk_tables_init(void) {
    gdt[0] = {};
    gdt[1] = x86_segment_encode(address(&tss), sizeof tss - 1, X86_ACCESS_TSS32, 0);
    gdt[2] = x86_segment_encode(0, 0xFFFFF, access_code(0), X86_FLAGS_4K_32BIT);
    gdt[3] = x86_segment_encode(0, 0xFFFFF, access_data(0), X86_FLAGS_4K_32BIT);
    gdt[4] = x86_segment_encode(0, 0xFFFFF, access_code(3), X86_FLAGS_4K_32BIT);
    gdt[5] = x86_segment_encode(0, 0xFFFFF, access_data(3), X86_FLAGS_4K_32BIT);
    tss.esp0 = address(hvk_stack + sizeof hvk_stack);
    tss.ss0 = HVK_DATA_SEL;
    tss.iomap_base = sizeof tss; // no permission bitmap: ports go by IOPL alone
    // Only the hypercall gate may be raised by INT from ring 3; any other INT n from a guest
    // is a general protection fault.
    for (const uint32_t *e = hvk_trap_entries; e[0] != 0xFFFFFFFFu; e += 2)
        idt[e[0]] = x86_gate_encode(e[1], HVK_CODE_SEL,
                                    gate_interrupt(e[0] == HVK_HYPERCALL_VECTOR ? 3 : 0));
    x86_load_gdt(address(gdt), sizeof gdt - 1);
    x86_load_idt(address(idt), sizeof idt - 1);
    x86_load_tr(HVK_TSS_SEL);
}

void hvk_timer_init(void) {
    interrupt_setup();    // IRQ 0-7 at 0x20, 8-15 at 0x28
    x86_out8(0x21, 0xFE); // only the timer's line
    x86_out8(0xA1, 0xFF);
    const uint32_t divisor = pit_hz / tick_hz;
    x86_out8(0x43, 0x34); // channel 0, both bytes, rate generator
    x86_out8(0x40, divisor & 0xFF);
    x86_out8(0x40, divisor >> 8);
}
