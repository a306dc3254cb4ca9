// The paging suite, driven from the kernel main routine.
//
// Method. The guest builds one directory (D1) from the address map in suite.h, a second one
// (D2) that differs in one slot, hands D1 over and registers its page-fault handler. Then it
// runs its checks in order: each makes its accesses through the probes (probe.S), which
// come back with the fault's CR2 or the value read, and compares what it saw with the
// prediction its row carries. Every check logs one TAP line, "ok N - text" or "not ok N -
// text: expected ..., saw ...", after a plan line "1..N"; a summary line closes the run. A
// failing check does not stop the suite: its fault was caught and the next check starts
// from a known state. The exit status is 1 when every check passed, -20 otherwise, -21 for
// a page fault while no check runs, -22 when ECX ends the guest's addresses below the suite's
// map and -23 when EBX counts fewer frames than the test frames need (suite/status.h).

#include "console/assert.h"
#include "console/console.h"
#include "entry.h"
#include "hv/hv.h"
#include "malloc/malloc_lmm.h"
#include "payload/payload.h"
#include "suite/status.h"
#include "suite/suite.h"
#include "x86/paging.h"
#include "x86/x86.h"

namespace {

int32_t suite_number, suite_passed;

uint32_t *alloc_tables(uint32_t count) {
    auto *t = static_cast<uint32_t *>(_malloc_aligned(PAGE_SIZE, count * PAGE_SIZE));
    // The pool holds nearly 15 MiB and the tables take well under 200 KiB: running out here
    // is a broken start-up, not a result.
    ASSERT(t != nullptr);
    for (uint32_t i = 0; i < count * PAGING_ENTRIES; ++i)
        t[i] = 0;
    return t;
}

void describe(char *out, size_t size, const suite_prediction &p) {
    if (p.kind == suite_prediction::page_fault)
        snprintf(out, size, "a fault at CR2 0x%08x", p.value);
    else
        snprintf(out, size, "0x%08x", p.value);
}

void describe(char *out, size_t size, const suite_prediction &p, const suite_observation &o) {
    if (o.iret_returned)
        snprintf(out, size, "hv_iret return to its caller");
    else if (o.fault)
        snprintf(out, size, "a fault at CR2 0x%08x", o.cr2);
    else if (p.kind == suite_prediction::page_fault)
        snprintf(out, size, "no fault (0x%08x)", o.value);
    else
        snprintf(out, size, "0x%08x", o.value);
}

void report(const char *text, const suite_prediction &p, const suite_observation &o) {
    ++suite_number;
    const bool ok = o.iret_returned                          ? false
                    : p.kind == suite_prediction::page_fault ? o.fault && o.cr2 == p.value
                                                             : !o.fault && o.value == p.value;
    if (ok) {
        ++suite_passed;
        log_printf("ok %d - %s", suite_number, text);
        return;
    }
    char expected[40], saw[40];
    describe(expected, sizeof expected, p);
    describe(saw, sizeof saw, p, o);
    log_printf("not ok %d - %s: expected %s, saw %s", suite_number, text, expected, saw);
}

constexpr const char *no_interrupt_text =
    "no interrupt reaches the guest while its interrupt flag is clear";

int32_t suite_total(void) {
    return (int32_t)(suite_rights_rows() * 4 + suite_check_count() + 1);
}

[[noreturn]] void summary_and_exit(void) {
    log_printf(SUITE_SUMMARY_FORMAT, suite_passed, suite_total());
    hv_exit(suite_passed == suite_total() ? SUITE_STATUS_PASS : SUITE_STATUS_CHECK_FAILED);
}

} // namespace

// The interrupted check cannot be resumed (a handler never returns), so the last check,
// which the run would otherwise report as passed, fails here and the run ends.
extern "C" void suite_tick_handler(void) {
    log_printf("not ok %d - %s: expected none, saw one on vector 0x20 or 0x21 after check %d",
               suite_total(), no_interrupt_text, suite_number);
    summary_and_exit();
}

extern "C" void suite_stray_fault(uint32_t cr2) {
    log_printf("suite: page fault at CR2 %08x outside any check", cr2);
    hv_exit(SUITE_STATUS_STRAY_FAULT);
}

extern "C" int payload_main(const struct multiboot_info *, int, char **, char **) {
    log_printf(SUITE_FIRST_LINE);
    if (!hv_in_guest_mode()) {
        log_printf("Not a guest?");
        panic("This payload is guest-only");
    }
    // Every address of the map in suite.h must be the guest's (ECX at entry).
    constexpr uint32_t map_end = uint32_t(SUITE_DONE_ADDR) + (PAGE_SIZE - 1);
    if (hv_maxvaddr() < map_end) {
        log_printf(
            "suite: the highest guest virtual address %08x lies below the suite's map (%08x)",
            hv_maxvaddr(), map_end);
        hv_exit(SUITE_STATUS_SHORT_SPACE);
    }
    // And every test frame the guest's (EBX at entry, of which the start-up keeps EBX - 3).
    constexpr int32_t frames_needed = (SUITE_FRAMES / PAGE_SIZE) + SUITE_FRAME_COUNT;
    if (phys_frame_count() + 3 < frames_needed) {
        log_printf("suite: %d frames (EBX) end below the suite's test frames (%d)",
                   phys_frame_count() + 3, frames_needed);
        hv_exit(SUITE_STATUS_SHORT_MEMORY);
    }

    suite_world w;
    w.directory = alloc_tables(1);
    w.second = alloc_tables(1);
    constexpr uint32_t low_tables = USER_MEM_START / PAGING_TABLE_SPAN;
    uint32_t *low = alloc_tables(low_tables);
    for (uint32_t i = 0; i < low_tables * PAGING_ENTRIES; ++i)
        low[i] = pte_encode(i * PAGE_SIZE, PTE_USER_RW);
    for (uint32_t j = 0; j < low_tables; ++j)
        w.directory[j] = pte_encode((uint32_t)(uintptr_t)(low + j * PAGING_ENTRIES), PTE_USER_RW);

    uint32_t *view = alloc_tables(1);
    for (uint32_t k = 0; k < SUITE_FRAME_COUNT; ++k)
        view[k] = pte_encode(suite_frame(k), PTE_SUPERVISOR_RW);
    w.directory[paging_directory_index(SUITE_FRAME_VIEW)] =
        pte_encode((uint32_t)(uintptr_t)view, PTE_SUPERVISOR_RW);

    w.rights_tables = alloc_tables(suite_rights_rows());
    suite_map_rights(w);
    for (uint32_t s = 0; s < SUITE_SLOTS; ++s)
        w.slot_tables[s] = alloc_tables(1);
    w.spare_tables[0] = alloc_tables(1);
    w.spare_tables[1] = alloc_tables(1);
    w.second_table = alloc_tables(1);
    suite_map_slots(w);
    suite_map_second(w);
    w.user_eflags = x86_get_eflags() & ~X86_EFLAGS_IF;

    hv_set_page_directory(w.directory, HV_DIRECTORY_FLAGS_NONE);
    hv_set_idt_entry(14, suite_fault_handler, HV_IDT_ENTRY_PRESENT);
    hv_set_idt_entry(HV_TIMER_VECTOR, suite_tick_handler, HV_IDT_ENTRY_PRESENT);
    hv_set_idt_entry(0x21, suite_tick_handler, HV_IDT_ENTRY_PRESENT);

    // Through the probe, so that a directory not in force shows in the first check rather
    // than as a fault outside any.
    for (uint32_t k = 0; k < SUITE_FRAME_COUNT; ++k)
        suite_kernel_access((uint32_t)(uintptr_t)suite_frame_word(k, SUITE_PROBE_OFFSET), 1,
                            suite_marker(k));

    log_printf("1..%d", suite_total());
    suite_run_first_check(w, report);
    suite_run_rights(w, report);
    suite_run_checks(w, report);
    // Reached only when no interrupt came: suite_tick_handler ends the run otherwise.
    report(no_interrupt_text, {suite_prediction::value_seen, 0}, suite_observation{});
    summary_and_exit();
}
