// The task-state segment as the live descriptor table describes it.
#include "x86/descriptor.h"
#include "x86/x86.h"

namespace {

// ESP0 sits at offset 4 of the 32-bit task-state segment.
constexpr uint32_t esp0_offset = 4;

volatile uint32_t *esp0_word() {
    return reinterpret_cast<volatile uint32_t *>(
        static_cast<uintptr_t>(x86_tss_base() + esp0_offset));
}

} // namespace

extern "C" {

// GDTR is read each time: the table is not assumed to stay where the image put it. The
// task-state segment's descriptor is entry 1 (selector 0x08).
uint32_t x86_tss_base(void) {
    const auto *entry = reinterpret_cast<const volatile uint32_t *>(
        static_cast<uintptr_t>(x86_gdt_base() + X86_TSS_SELECTOR));
    return x86_descriptor_base({entry[0], entry[1]});
}

uint32_t x86_get_esp0(void) {
    return *esp0_word();
}
void x86_set_esp0(uint32_t value) {
    *esp0_word() = value;
}

} // extern "C"
