// The rights rows: one directory entry and one table entry per row, each a combination of
// the present, writable and user bits, and four accesses through them (kernel read, kernel
// write, user read, user write), each predicted to complete or to fault.
//
// The rules the predictions follow, x86 with CR0.WP set: an access through a not-present
// entry faults; the kernel context reads every present page and writes only pages whose
// directory and table entries are both writable (read-only binds the kernel too); the user
// context reaches only pages whose two entries are both user, and writes only those that
// are also both writable. Every fault's CR2 is the address of the access, an unaligned byte
// inside the page. A fault's error code is not checked: the protocol delivers a page fault
// with nothing pushed.

#include "console/console.h"
#include "suite/suite.h"
#include "x86/paging.h"

namespace {

// The entry variants. A not-present entry keeps its other bits set, so that only the
// present bit can be what refuses the access.
enum : uint32_t {
    SUITE_NP = PTE_WRITABLE | PTE_USER,               // not present
    SUITE_SR = PTE_PRESENT,                           // supervisor, read-only
    SUITE_SW = PTE_PRESENT | PTE_WRITABLE,            // supervisor, writable
    SUITE_UR = PTE_PRESENT | PTE_USER,                // user, read-only
    SUITE_UW = PTE_PRESENT | PTE_WRITABLE | PTE_USER, // user, writable
};

struct rights_row {
    uint32_t directory_flags, table_flags;
    // The four accesses in order kernel read, kernel write, user read, user write:
    // 'F' faults, '.' completes.
    const char outcome[5];
};

constexpr rights_row rights_table[] = {
    {SUITE_NP, SUITE_UW, "FFFF"}, {SUITE_UW, SUITE_NP, "FFFF"}, {SUITE_SR, SUITE_SR, ".FFF"},
    {SUITE_SR, SUITE_SW, ".FFF"}, {SUITE_SR, SUITE_UR, ".FFF"}, {SUITE_SR, SUITE_UW, ".FFF"},
    {SUITE_SW, SUITE_SR, ".FFF"}, {SUITE_SW, SUITE_SW, "..FF"}, {SUITE_SW, SUITE_UR, ".FFF"},
    {SUITE_SW, SUITE_UW, "..FF"}, {SUITE_UR, SUITE_SR, ".FFF"}, {SUITE_UR, SUITE_SW, ".FFF"},
    {SUITE_UR, SUITE_UR, ".F.F"}, {SUITE_UR, SUITE_UW, ".F.F"}, {SUITE_UW, SUITE_SR, ".FFF"},
    {SUITE_UW, SUITE_SW, "..FF"}, {SUITE_UW, SUITE_UR, ".F.F"}, {SUITE_UW, SUITE_UW, "...."},
};
constexpr uint32_t rights_count = sizeof(rights_table) / sizeof(rights_table[0]);

// The rules above as a model, to hold the written predictions against.
constexpr char rights_model(uint32_t dir, uint32_t table, bool user, bool write) {
    const uint32_t both = dir & table;
    if (!(both & PTE_PRESENT) || (user && !(both & PTE_USER)) || (write && !(both & PTE_WRITABLE)))
        return 'F';
    return '.';
}
constexpr bool rights_table_follows_model() {
    for (const rights_row &r : rights_table)
        for (uint32_t a = 0; a < 4; ++a)
            if (r.outcome[a] != rights_model(r.directory_flags, r.table_flags, a >= 2, a & 1))
                return false;
    return true;
}
static_assert(rights_table_follows_model(), "each written prediction follows the rules");
static_assert(rights_count * 4 * 1024 <= 0x10000000u, "the rows fit below the frame view");

const char *variant_name(uint32_t flags) {
    switch (flags) {
    case SUITE_NP:
        return "not present";
    case SUITE_SR:
        return "supervisor read-only";
    case SUITE_SW:
        return "supervisor writable";
    case SUITE_UR:
        return "user read-only";
    default:
        return "user writable";
    }
}

const char *const access_name[4] = {"kernel read", "kernel write", "user read", "user write"};

} // namespace

uint32_t suite_rights_rows(void) {
    return rights_count;
}

// Row r: directory entry 0x100 + r names rights table r, whose entry 0 names test frame r.
void suite_map_rights(suite_world &w) {
    for (uint32_t r = 0; r < rights_count; ++r) {
        uint32_t *table = w.rights_tables + r * PAGING_ENTRIES;
        for (uint32_t i = 0; i < PAGING_ENTRIES; ++i)
            table[i] = 0;
        table[0] = pte_encode(suite_frame(r), rights_table[r].table_flags);
        w.directory[paging_directory_index(SUITE_RIGHTS_BASE) + r] =
            pte_encode((uint32_t)(uintptr_t)table, rights_table[r].directory_flags);
    }
}

void suite_run_rights(suite_world &w, suite_report_fn report) {
    for (uint32_t r = 0; r < rights_count; ++r) {
        const rights_row &row = rights_table[r];
        const uint32_t va = SUITE_RIGHTS_BASE + r * PAGING_TABLE_SPAN + SUITE_PROBE_OFFSET;
        volatile uint32_t *frame = suite_frame_word(r, SUITE_PROBE_OFFSET);
        const uint32_t marker = 0x5A000000u | (r << 8);
        *frame = marker;
        for (uint32_t a = 0; a < 4; ++a) {
            const bool user = a >= 2, write = (a & 1) != 0;
            const uint32_t stored = marker | (a + 1);
            const uint32_t before = *frame;
            const uint32_t result = user ? suite_user_access(va, write, stored, w.user_eflags)
                                         : suite_kernel_access(va, write, stored);
            suite_observation o = suite_observe(result);
            // A read shows what it read; a write what the frame holds afterwards.
            o.value = write ? *frame : suite_read_value;
            suite_prediction p;
            if (row.outcome[a] == 'F')
                p = {suite_prediction::page_fault, va};
            else
                p = {suite_prediction::value_seen, write ? stored : before};
            char text[120];
            snprintf(text, sizeof text, "rights: directory %s, table %s: %s",
                     variant_name(row.directory_flags), variant_name(row.table_flags),
                     access_name[a]);
            report(text, p, o);
        }
    }
}
