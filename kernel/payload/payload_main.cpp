// The paging test, driven from the kernel main routine.
//
// Method. The guest builds its own page tables from the address map below and hands them
// to the hypervisor. The write pass stores k into the probe word of window page k. The
// window's table is then reversed in place, so page k now names the frame that page
// 1023 - k named, and every window page is invalidated: a hypervisor that keeps stale
// translations shows the old markers to the read pass, which expects 1023 - k. Finally
// hv_iret enters the read pass a second time without supervisor rights; its first probe
// read must fault, and the fault handler passes the test only with three passes entered
// and two completed.
//
// The exit statuses are the named set in payload/status.h: 1 the pass, -10 to -14 each
// kind of failure, every one with the meaning the reference machine prints for it and the
// log line that comes with it.

#include "console/assert.h"
#include "entry.h"
#include "hv/hv.h"
#include "malloc/malloc_lmm.h"
#include "payload/payload.h"
#include "x86/paging.h"
#include "x86/x86.h"

#define PAGEPOKE_LOW_TABLES (USER_MEM_START / PAGING_TABLE_SPAN) // 4
#define PAGEPOKE_WINDOW_FRAMES 0x1000000u // the window's frames: 16 MiB to 20 MiB

static_assert(PAGEPOKE_LOW_TABLES == 4);
static_assert(TEST_WINDOW_BASE % PAGING_TABLE_SPAN == 0, "the window fills exactly one table");
static_assert(TEST_WINDOW_WORDS * 4 == PAGING_TABLE_SPAN);

// The guest's address map. Each row gets consecutive page tables of its own, taken from the
// pool in row order after the directory, and the same flags in its directory and table
// entries. Everything else in the directory stays not present.
struct pagepoke_mapping {
    vm_offset_t base;  // first virtual address, on a table boundary
    vm_offset_t frame; // the frame its first page maps to; the others follow
    uint32_t tables;   // 4 MiB each
    uint32_t flags;
};

static constexpr pagepoke_mapping pagepoke_address_map[] = {
    // 0x00000000 - 0x00FFFFFF: identity, user-accessible: code, data, stacks, the pool.
    {0, 0, PAGEPOKE_LOW_TABLES, PTE_USER_RW},
    // 0x66800000 - 0x66BFFFFF: the window, supervisor only, page k on 16 MiB + k * 4 KiB.
    {TEST_WINDOW_BASE, PAGEPOKE_WINDOW_FRAMES, 1, PTE_SUPERVISOR_RW},
};
constexpr uint32_t PAGEPOKE_WINDOW_ROW = 1;
static_assert(pagepoke_address_map[PAGEPOKE_WINDOW_ROW].base == TEST_WINDOW_BASE);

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

    // Pool memory holds whatever was there before; a hypervisor may walk every entry of
    // the directory, so the entries the test does not use are cleared rather than left.
    for (uint32_t i = 0; i < PAGING_ENTRIES; ++i)
        directory[i] = 0;

    pte_t *tables[sizeof(pagepoke_address_map) / sizeof(pagepoke_address_map[0])];
    for (uint32_t r = 0; r < sizeof(tables) / sizeof(tables[0]); ++r) {
        const pagepoke_mapping &m = pagepoke_address_map[r];
        pte_t *t = pagepoke_alloc_tables(m.tables);
        ASSERT(t != nullptr);
        for (uint32_t i = 0; i < m.tables * PAGING_ENTRIES; ++i)
            t[i] = pte_encode(m.frame + i * PAGE_SIZE, m.flags);
        for (uint32_t j = 0; j < m.tables; ++j)
            directory[paging_directory_index(m.base) + j] =
                pte_encode((vm_offset_t)(uintptr_t)(t + j * PAGING_ENTRIES), m.flags);
        tables[r] = t;
    }
    pte_t *window_table = tables[PAGEPOKE_WINDOW_ROW];

    log_printf("Setting up page directory");
    hv_set_page_directory(directory, HV_DIRECTORY_FLAGS_NONE);

    log_printf("Setting up IDT");
    hv_set_idt_entry(14, pagepoke_fault_handler, HV_IDT_ENTRY_PRESENT);
    hv_set_idt_entry(HV_TIMER_VECTOR, pagepoke_tick_handler, HV_IDT_ENTRY_PRESENT);
    hv_set_idt_entry(0x21, pagepoke_tick_handler, HV_IDT_ENTRY_PRESENT);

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
            (uint32_t)(uintptr_t)(test_trap_stack + sizeof(test_trap_stack)), HV_IRET_RESERVED);

    log_printf("HV iret returned");
    hv_exit(PAGEPOKE_STATUS_IRET_RETURNED);
}
