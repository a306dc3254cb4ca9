// The probe word of a window page: 32 bits at byte 0x9F1, deliberately unaligned so that a
// hypervisor that emulates the access must handle a word that is not naturally aligned.
#pragma once

#include "console/console.h"
#include "hv/hv.h"
#include "payload/payload.h"

#define TEST_WINDOW_PAGES (TEST_WINDOW_WORDS * 4u / PAGE_SIZE) // 1024

// Alignment 1 makes the unaligned access well defined for the compiler; on x86 it is still
// one 32-bit move. Volatile, because each access is the point of the test: none may be
// merged, reordered or dropped.
typedef volatile uint32_t __attribute__((aligned(1))) pagepoke_probe_t;

inline vm_offset_t pagepoke_page(uint32_t k) {
    return TEST_WINDOW_BASE + k * PAGE_SIZE;
}

inline pagepoke_probe_t *pagepoke_probe(uint32_t k) {
    return (pagepoke_probe_t *)(uintptr_t)(pagepoke_page(k) + TEST_PROBE_OFFSET);
}

// Both passes' check: page k's probe must hold `expected`, or the guest ends with -11 and
// one message naming the page's base address, the value expected and the value read.
inline void pagepoke_check_probe(uint32_t k, uint32_t expected) {
    const uint32_t value = *pagepoke_probe(k);
    if (value != expected) {
        log_printf("Value written to page %lx did not appear (%d != %d)",
                   (unsigned long)pagepoke_page(k), (int)expected, (int)value);
        hv_exit(PAGEPOKE_STATUS_PROBE_MISSING);
    }
}

static_assert(TEST_WINDOW_PAGES == 1024);
static_assert(TEST_PROBE_OFFSET + 4 <= PAGE_SIZE, "the probe word never crosses a page");
