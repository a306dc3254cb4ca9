// The hypervisor's descriptor tables and task-state segment.
#include "tables.h"

#include "hvk.h"
#include "x86/descriptor.h"
#include "x86/x86.h"

namespace {

x86_segment_descriptor gdt[6];
x86_gate idt[256];
x86_tss tss;

static_assert(HVK_TSS_SEL == x86_selector(1, 0) && HVK_CODE_SEL == x86_selector(2, 0) &&
              HVK_DATA_SEL == x86_selector(3, 0));
static_assert(HVK_GUEST_CODE_SEL == x86_selector(4, 3) && HVK_GUEST_DATA_SEL == x86_selector(5, 3));

uint32_t address(const void *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

} // namespace

void hvk_tables_init(void) {
    gdt[0] = {};
    gdt[1] = x86_segment_encode(address(&tss), sizeof tss - 1, X86_ACCESS_TSS32, 0);
    gdt[2] = x86_segment_encode(0, 0xFFFFF, x86_access_code(0), X86_FLAGS_4K_32BIT);
    gdt[3] = x86_segment_encode(0, 0xFFFFF, x86_access_data(0), X86_FLAGS_4K_32BIT);
    gdt[4] = x86_segment_encode(0, 0xFFFFF, x86_access_code(3), X86_FLAGS_4K_32BIT);
    gdt[5] = x86_segment_encode(0, 0xFFFFF, x86_access_data(3), X86_FLAGS_4K_32BIT);
    tss.esp0 = address(hvk_stack + sizeof hvk_stack);
    tss.ss0 = HVK_DATA_SEL;
    tss.iomap_base = sizeof tss; // no permission bitmap: ports go by IOPL alone
    // Only the hypercall gate may be raised by INT from ring 3; any other INT n from a guest
    // is a general protection fault.
    for (const uint32_t *e = hvk_trap_entries; e[0] != 0xFFFFFFFFu; e += 2)
        idt[e[0]] =
            x86_gate_encode(e[1], HVK_CODE_SEL, x86_gate_interrupt(e[0] == HV_TRAP_VECTOR ? 3 : 0));
    x86_load_gdt(address(gdt), sizeof gdt - 1);
    x86_load_idt(address(idt), sizeof idt - 1);
    x86_load_tr(HVK_TSS_SEL);
}
