// The checks beyond the rights rows, one table: invalidation that takes effect at once,
// directory switches, accessed and dirty bits, aliases and the recursive directory, where
// handlers run, and bit 7 of a directory entry. Each row runs its scenario in the slots
// main mapped and predicts what the last access shows.
//
// A test frame k carries its marker suite_marker(k) at SUITE_PROBE_OFFSET (main writes them
// all through the frame view), so a read names the frame it reached. Between a remap, its
// invalidation and the read that must see it, nothing else touches memory but the
// hypercall's own stack words: a translation a hypervisor failed to drop is still warm.

#include "console/console.h"
#include "entry.h"
#include "hv/hv.h"
#include "suite/suite.h"
#include "x86/paging.h"

namespace {

constexpr uint32_t accessed = PTE_ACCESSED, dirty = PTE_DIRTY;

// The slots' jobs.
enum : uint32_t {
    SLOT_INVALIDATE = 0,
    SLOT_SWITCHED = 1,    // its directory entry moves between the two spare tables
    SLOT_DIRECTORIES = 2, // D1 and D2 map it to different tables
    SLOT_AD = 3,
    SLOT_ALIAS = 4,
    SLOT_RECURSIVE = 5, // D1's entry names D1 itself
    SLOT_BIT7 = 6,      // its directory entry has bit 7 set
};

uint32_t va(uint32_t slot, uint32_t page) {
    return SUITE_SLOT_BASE + slot * PAGING_TABLE_SPAN + page * PAGE_SIZE + SUITE_PROBE_OFFSET;
}
void map(suite_world &w, uint32_t slot, uint32_t page, uint32_t frame_index,
         uint32_t flags = PTE_USER_RW) {
    w.slot_tables[slot][page] = pte_encode(suite_frame(frame_index), flags);
}
uint32_t &slot_entry(suite_world &w, uint32_t slot) {
    return w.directory[paging_directory_index(SUITE_SLOT_BASE) + slot];
}

suite_observation observe(uint32_t result) {
    return suite_observe(result);
}
suite_observation kread(uint32_t addr) {
    return observe(suite_kernel_access(addr, 0, 0));
}
suite_observation kwrite(uint32_t addr, uint32_t value) {
    return observe(suite_kernel_access(addr, 1, value));
}
suite_observation uread(suite_world &w, uint32_t addr) {
    return observe(suite_user_access(addr, 0, 0, w.user_eflags));
}
// An observation of a value the scenario computed, unless its last access faulted.
suite_observation shows(const suite_observation &last, uint32_t value) {
    suite_observation o = last;
    o.value = value;
    return o;
}

// The frames each check uses (indices of the test frames), clear of the rights rows'.
enum : uint32_t { F = 100 };

// Invalidation.
suite_observation remapped_page(suite_world &w) {
    map(w, SLOT_INVALIDATE, 0, F + 1);
    kread(va(SLOT_INVALIDATE, 0));
    map(w, SLOT_INVALIDATE, 0, F + 2);
    hv_invalidate_page(va(SLOT_INVALIDATE, 0));
    return kread(va(SLOT_INVALIDATE, 0));
}
suite_observation page_made_read_only(suite_world &w) {
    map(w, SLOT_INVALIDATE, 1, F + 3);
    kwrite(va(SLOT_INVALIDATE, 1), 1);
    map(w, SLOT_INVALIDATE, 1, F + 3, PTE_PRESENT | PTE_USER);
    hv_invalidate_page(va(SLOT_INVALIDATE, 1));
    return kwrite(va(SLOT_INVALIDATE, 1), 2);
}
suite_observation page_made_not_present(suite_world &w) {
    map(w, SLOT_INVALIDATE, 2, F + 4);
    kread(va(SLOT_INVALIDATE, 2));
    w.slot_tables[SLOT_INVALIDATE][2] = 0;
    hv_invalidate_page(va(SLOT_INVALIDATE, 2));
    return kread(va(SLOT_INVALIDATE, 2));
}
suite_observation page_made_supervisor(suite_world &w) {
    map(w, SLOT_INVALIDATE, 3, F + 7);
    uread(w, va(SLOT_INVALIDATE, 3));
    map(w, SLOT_INVALIDATE, 3, F + 7, PTE_SUPERVISOR_RW);
    hv_invalidate_page(va(SLOT_INVALIDATE, 3));
    return uread(w, va(SLOT_INVALIDATE, 3));
}
suite_observation directory_entry_switched(suite_world &w) {
    w.spare_tables[0][0] = pte_encode(suite_frame(F + 5), PTE_USER_RW);
    w.spare_tables[1][0] = pte_encode(suite_frame(F + 6), PTE_USER_RW);
    slot_entry(w, SLOT_SWITCHED) = pte_encode((uint32_t)(uintptr_t)w.spare_tables[0], PTE_USER_RW);
    hv_invalidate_page(va(SLOT_SWITCHED, 0));
    kread(va(SLOT_SWITCHED, 0));
    slot_entry(w, SLOT_SWITCHED) = pte_encode((uint32_t)(uintptr_t)w.spare_tables[1], PTE_USER_RW);
    hv_invalidate_page(va(SLOT_SWITCHED, 0));
    return kread(va(SLOT_SWITCHED, 0));
}

// Directory switches: D2 maps the slot to frame F+9, D1 to F+8 and then F+10.
suite_observation second_directory(suite_world &w) {
    map(w, SLOT_DIRECTORIES, 0, F + 8);
    hv_invalidate_page(va(SLOT_DIRECTORIES, 0));
    kread(va(SLOT_DIRECTORIES, 0));
    hv_set_page_directory(w.second, HV_DIRECTORY_FLAGS_NONE);
    return kread(va(SLOT_DIRECTORIES, 0));
}
suite_observation first_directory_again(suite_world &w) {
    hv_set_page_directory(w.directory, HV_DIRECTORY_FLAGS_NONE);
    return kread(va(SLOT_DIRECTORIES, 0));
}
suite_observation same_directory_rewritten(suite_world &w) {
    map(w, SLOT_DIRECTORIES, 0, F + 10);
    hv_set_page_directory(w.directory, HV_DIRECTORY_FLAGS_NONE);
    return kread(va(SLOT_DIRECTORIES, 0));
}

// Accessed and dirty: each page starts with both bits clear in a fresh translation.
void fresh(suite_world &w, uint32_t page, uint32_t frame_index) {
    map(w, SLOT_AD, page, frame_index);
    slot_entry(w, SLOT_AD) &= ~(accessed | dirty);
    hv_invalidate_page(va(SLOT_AD, page));
}
uint32_t ad_bits(suite_world &w, uint32_t page) {
    return w.slot_tables[SLOT_AD][page] & (accessed | dirty);
}
suite_observation read_sets_accessed(suite_world &w) {
    fresh(w, 0, F + 11);
    return shows(kread(va(SLOT_AD, 0)), ad_bits(w, 0));
}
suite_observation read_sets_directory_accessed(suite_world &w) {
    fresh(w, 1, F + 12);
    return shows(kread(va(SLOT_AD, 1)), slot_entry(w, SLOT_AD) & (accessed | dirty));
}
suite_observation write_sets_dirty(suite_world &w) {
    fresh(w, 2, F + 13);
    return shows(kwrite(va(SLOT_AD, 2), 1), ad_bits(w, 2));
}
suite_observation write_after_read_sets_dirty(suite_world &w) {
    fresh(w, 3, F + 14);
    kread(va(SLOT_AD, 3));
    return shows(kwrite(va(SLOT_AD, 3), 1), ad_bits(w, 3));
}
suite_observation cleared_bits_set_again(suite_world &w) {
    w.slot_tables[SLOT_AD][2] &= ~(accessed | dirty);
    hv_invalidate_page(va(SLOT_AD, 2));
    return shows(kwrite(va(SLOT_AD, 2), 2), ad_bits(w, 2));
}
suite_observation user_write_sets_dirty(suite_world &w) {
    fresh(w, 4, F + 19);
    uread(w, va(SLOT_AD, 4));
    return shows(observe(suite_user_access(va(SLOT_AD, 4), 1, 3, w.user_eflags)), ad_bits(w, 4));
}

// Aliases.
suite_observation two_pages_one_frame(suite_world &w) {
    map(w, SLOT_ALIAS, 0, F + 15);
    map(w, SLOT_ALIAS, 1, F + 15);
    kread(va(SLOT_ALIAS, 0));
    kread(va(SLOT_ALIAS, 1));
    kwrite(va(SLOT_ALIAS, 0), 0xA11A5ED0u);
    return kread(va(SLOT_ALIAS, 1));
}
suite_observation table_edited_through_itself(suite_world &w) {
    uint32_t *table = w.slot_tables[SLOT_ALIAS];
    table[2] = pte_encode((uint32_t)(uintptr_t)table, PTE_USER_RW);
    hv_invalidate_page(va(SLOT_ALIAS, 2));
    // Page 2 shows the table itself: its word 3 is the entry of page 3.
    const uint32_t entry3 = va(SLOT_ALIAS, 2) - SUITE_PROBE_OFFSET + 3 * 4;
    suite_observation o = kwrite(entry3, pte_encode(suite_frame(F + 16), PTE_USER_RW));
    if (o.fault)
        return o;
    hv_invalidate_page(va(SLOT_ALIAS, 3));
    return kread(va(SLOT_ALIAS, 3));
}
// Through the recursive slot, page i shows the table of directory entry i (and page
// SLOT_RECURSIVE's slot shows the directory): every word of every present entry's table
// must read as the table itself holds it. The value is the count of words that differ.
// Entries above the highest guest virtual address are the hypervisor's, if it keeps any in
// the guest's directory, and are left alone.
uint32_t recursive_view(uint32_t index) {
    return SUITE_SLOT_BASE + SLOT_RECURSIVE * PAGING_TABLE_SPAN + index * PAGE_SIZE;
}
suite_observation recursive_tables(suite_world &w) {
    uint32_t differ = 0;
    suite_observation last;
    for (uint32_t i = 0; i <= paging_directory_index(hv_maxvaddr()); ++i) {
        const pte_t pde = w.directory[i];
        if (!(pde & PTE_PRESENT))
            continue;
        const uint32_t *table = reinterpret_cast<const uint32_t *>(pte_frame(pde));
        for (uint32_t j = 0; j < PAGING_ENTRIES; ++j) {
            last = kread(recursive_view(i) + j * 4);
            if (last.fault)
                return last;
            if (last.value != table[j])
                ++differ;
        }
    }
    return shows(last, differ);
}
suite_observation recursive_edit(suite_world &) {
    const uint32_t target = va(SLOT_INVALIDATE, 5);
    const uint32_t entry =
        recursive_view(paging_directory_index(target)) + paging_table_index(target) * 4;
    suite_observation o = kwrite(entry, pte_encode(suite_frame(F + 17), PTE_USER_RW));
    if (o.fault)
        return o;
    hv_invalidate_page(target);
    return kread(target);
}

// Where handlers run: the value is the handler's ESP less the stack it must run on.
suite_observation user_fault_on_trap_stack(suite_world &w) {
    map(w, SLOT_INVALIDATE, 6, F + 18, PTE_SUPERVISOR_RW);
    hv_invalidate_page(va(SLOT_INVALIDATE, 6));
    suite_observation o = uread(w, va(SLOT_INVALIDATE, 6));
    const uint32_t top = (uint32_t)(uintptr_t)(test_trap_stack + sizeof(test_trap_stack));
    o.value = suite_fault_esp - top;
    o.fault = false; // the fault itself is the setting; the check compares the stack
    return o;
}
suite_observation kernel_fault_on_own_stack(suite_world &w) {
    (void)w;
    suite_observation o = kread(va(SLOT_INVALIDATE, 7)); // not present
    o.value = suite_fault_esp - suite_access_esp;
    o.fault = false;
    return o;
}

// Bit 7: the guest protocol offers no 4 MiB pages; as on a processor with CR4.PSE clear,
// the bit is ignored and the entry names a page table.
suite_observation directory_bit7_ignored(suite_world &w) {
    slot_entry(w, SLOT_BIT7) =
        pte_encode((uint32_t)(uintptr_t)w.slot_tables[SLOT_BIT7], PTE_USER_RW | PDE_LARGE);
    map(w, SLOT_BIT7, 5, F + 20);
    hv_invalidate_page(va(SLOT_BIT7, 5));
    return kread(va(SLOT_BIT7, 5));
}

// The directory in force: the frame view shows the markers main wrote.
suite_observation directory_in_force(suite_world &w) {
    (void)w;
    return kread((uint32_t)(uintptr_t)suite_frame_word(F, SUITE_PROBE_OFFSET));
}

struct check_row {
    const char *text;
    suite_observation (*run)(suite_world &);
    suite_prediction expect;
};

constexpr suite_prediction reads(uint32_t v) {
    return {suite_prediction::value_seen, v};
}
constexpr suite_prediction faults_at(uint32_t cr2) {
    return {suite_prediction::page_fault, cr2};
}
constexpr uint32_t S(uint32_t slot, uint32_t page) {
    return SUITE_SLOT_BASE + slot * PAGING_TABLE_SPAN + page * PAGE_SIZE + SUITE_PROBE_OFFSET;
}
constexpr uint32_t M(uint32_t frame_index) {
    return suite_marker(frame_index);
}

// The first row runs before the rights rows; the rest after them, in order.
constexpr check_row first_row = {"the directory handed over is in force (the frame view reads)",
                                 directory_in_force, reads(M(F))};

constexpr check_row check_table[] = {
    {"invalidation: a remapped page shows its new frame at once", remapped_page, reads(M(F + 2))},
    {"invalidation: a page made read-only faults on the next write", page_made_read_only,
     faults_at(S(SLOT_INVALIDATE, 1))},
    {"invalidation: a page made not present faults on the next read", page_made_not_present,
     faults_at(S(SLOT_INVALIDATE, 2))},
    {"invalidation: a page made supervisor-only faults on the next user read", page_made_supervisor,
     faults_at(S(SLOT_INVALIDATE, 3))},
    {"invalidation: a directory entry switched to another table shows that table",
     directory_entry_switched, reads(M(F + 6))},
    {"directory switch: a second directory shows its translations at once", second_directory,
     reads(M(F + 9))},
    {"directory switch: switching back shows the first directory's", first_directory_again,
     reads(M(F + 8))},
    {"directory switch: the same directory handed over again shows its rewritten entries",
     same_directory_rewritten, reads(M(F + 10))},
    {"accessed/dirty: a read sets accessed, not dirty, in the table entry", read_sets_accessed,
     reads(accessed)},
    {"accessed/dirty: a read sets accessed in the directory entry", read_sets_directory_accessed,
     reads(accessed)},
    {"accessed/dirty: a write sets accessed and dirty", write_sets_dirty, reads(accessed | dirty)},
    {"accessed/dirty: a write to a page only read before sets dirty", write_after_read_sets_dirty,
     reads(accessed | dirty)},
    {"accessed/dirty: bits cleared and invalidated are set again by the next write",
     cleared_bits_set_again, reads(accessed | dirty)},
    {"accessed/dirty: a user write to a page only read before sets dirty", user_write_sets_dirty,
     reads(accessed | dirty)},
    {"alias: two pages on one frame see each other's writes at once", two_pages_one_frame,
     reads(0xA11A5ED0u)},
    {"alias: a table edited through a mapping of itself takes effect after invalidation",
     table_edited_through_itself, reads(M(F + 16))},
    {"recursive directory: every table reads the same through the recursive slot (words that "
     "differ)",
     recursive_tables, reads(0)},
    {"recursive directory: an entry edited through it takes effect after invalidation",
     recursive_edit, reads(M(F + 17))},
    {"delivery: a user-context fault enters the handler on the trap stack (ESP less its top)",
     user_fault_on_trap_stack, reads(0)},
    {"delivery: a kernel-context fault enters the handler on the faulting stack (ESP less "
     "the access's)",
     kernel_fault_on_own_stack, reads(0)},
    {"4 MiB: bit 7 of a directory entry is ignored, the entry names a page table",
     directory_bit7_ignored, reads(M(F + 20))},
};
constexpr uint32_t check_count = sizeof(check_table) / sizeof(check_table[0]);

} // namespace

uint32_t suite_check_count(void) {
    return 1 + check_count;
}

void suite_run_first_check(suite_world &w, suite_report_fn report) {
    report(first_row.text, first_row.expect, first_row.run(w));
}

void suite_map_slots(suite_world &w) {
    for (uint32_t s = 0; s < SUITE_SLOTS; ++s)
        slot_entry(w, s) = pte_encode((uint32_t)(uintptr_t)w.slot_tables[s], PTE_USER_RW);
    slot_entry(w, SLOT_RECURSIVE) = pte_encode((uint32_t)(uintptr_t)w.directory, PTE_SUPERVISOR_RW);
}

void suite_map_second(suite_world &w) {
    for (uint32_t i = 0; i < PAGING_ENTRIES; ++i)
        w.second[i] = w.directory[i];
    w.second_table[0] = pte_encode(suite_frame(F + 9), PTE_USER_RW);
    w.second[paging_directory_index(SUITE_SLOT_BASE) + SLOT_DIRECTORIES] =
        pte_encode((uint32_t)(uintptr_t)w.second_table, PTE_USER_RW);
}

void suite_run_checks(suite_world &w, suite_report_fn report) {
    for (const check_row &row : check_table)
        report(row.text, row.expect, row.run(w));
}
