// The paging test, driven from the kernel main routine.
//
// Method. The guest builds its own page tables and hands them to the hypervisor:
//
//   0x00000000 - 0x00FFFFFF  identity map, user-accessible (flags 7): code, data, stacks,
//                            the pool; four tables
//   0x66800000 - 0x66BFFFFF  the window, supervisor only (flags 3): one table mapping
//                            window page k to the frame at 16 MiB + k * 4 KiB
//
// The write pass stores k into the probe word of window page k. The window's table is then
// reversed in place, so page k now names the frame that page 1023 - k named, and every
// window page is invalidated: a hypervisor that keeps stale translations shows the old
// markers to the read pass, which expects 1023 - k. Finally hv_iret enters the read pass a
// second time without supervisor rights; its first probe read must fault, and the fault
// handler passes the test only with three passes entered and two completed.
//
// The exit statuses are the named set in payload/status.h: 1 the pass, -10 to -14 each
// kind of failure, every one with the meaning the reference machine prints for it and the
// log line that comes with it.

#include "console/assert.h"
#include "entry.h"
#include "hv/hv.h"
#include "malloc/malloc_lmm.h"
#include "payload/paging.h"
#include "payload/payload.h"
#include "x86/x86.h"

#define PAGEPOKE_LOW_TABLES (USER_MEM_START / PAGING_TABLE_SPAN) // 4
#define PAGEPOKE_WINDOW_FRAMES 0x1000000u // the window's frames: 16 MiB to 20 MiB

static_assert(PAGEPOKE_LOW_TABLES == 4);
static_assert(TEST_WINDOW_BASE % PAGING_TABLE_SPAN == 0, "the window fills exactly one table");
static_assert(TEST_WINDOW_WORDS * 4 == PAGING_TABLE_SPAN);

static pte_t *pagepoke_alloc_tables(uint32_t count) {
    return static_cast<pte_t *>(_malloc_aligned(PAGE_SIZE, count * PAGE_SIZE));
}

extern "C" int payload_main(const struct multiboot_info *, int, char **, char **) {
    log_printf("Well, here I am!");
    if (!hv_in_guest_mode()) {
        log_printf("Not a guest?");
        panic("This payload is guest-only");
    }
    log_printf("Starting pagepoke");

    // The pool of a guest boot holds nearly 15 MiB and the tables take 24 KiB: running out
    // here is a broken start-up, not a result.
    pte_t *directory = pagepoke_alloc_tables(1);
    ASSERT(directory != nullptr);
    pte_t *low_tables = pagepoke_alloc_tables(PAGEPOKE_LOW_TABLES);
    ASSERT(low_tables != nullptr);

    // Pool memory holds whatever was there before; a hypervisor may walk every entry of
    // the directory, so the entries the test does not use are cleared rather than left.
    for (uint32_t i = 0; i < PAGING_ENTRIES; ++i)
        directory[i] = 0;
    for (uint32_t i = 0; i < PAGEPOKE_LOW_TABLES * PAGING_ENTRIES; ++i)
        low_tables[i] = pte_encode(i * PAGE_SIZE, PTE_USER_RW);
    for (uint32_t t = 0; t < PAGEPOKE_LOW_TABLES; ++t)
        directory[t] =
            pte_encode((vm_offset_t)(uintptr_t)(low_tables + t * PAGING_ENTRIES), PTE_USER_RW);

    pte_t *window_table = pagepoke_alloc_tables(1);
    ASSERT(window_table != nullptr);
    for (uint32_t k = 0; k < PAGING_ENTRIES; ++k)
        window_table[k] = pte_encode(PAGEPOKE_WINDOW_FRAMES + k * PAGE_SIZE, PTE_SUPERVISOR_RW);
    directory[paging_directory_index(TEST_WINDOW_BASE)] =
        pte_encode((vm_offset_t)(uintptr_t)window_table, PTE_SUPERVISOR_RW);

    log_printf("Setting up page directory");
    hv_set_page_directory(directory, 0);

    log_printf("Setting up IDT");
    hv_set_idt_entry(14, pagepoke_fault_handler, 1);
    hv_set_idt_entry(0x20, pagepoke_tick_handler, 1);
    hv_set_idt_entry(0x21, pagepoke_tick_handler, 1);

    pagepoke_write_test();

    reverse_elements(window_table, sizeof(pte_t), PAGING_ENTRIES);
    for (uint32_t k = 0; k < PAGING_ENTRIES; ++k)
        hv_invalidate_page(TEST_WINDOW_BASE + k * PAGE_SIZE);

    pagepoke_read_test();

    // The read pass once more, at its first instruction, without supervisor rights and
    // with interrupts off. Traps out of that context land on the trap stack.
    const uint32_t eflags = x86_get_eflags() & ~X86_EFLAGS_IF;
    hv_iret((uint32_t)(uintptr_t)pagepoke_read_test, eflags,
            (uint32_t)(uintptr_t)(test_user_stack + sizeof(test_user_stack)),
            (uint32_t)(uintptr_t)(test_trap_stack + sizeof(test_trap_stack)), 0);

    log_printf("HV iret returned");
    hv_exit(PAGEPOKE_STATUS_IRET_RETURNED);
}
