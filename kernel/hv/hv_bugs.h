// The injectable bugs of the two reference hypervisors (hvsim's built-in one and hvkernel):
// each one's name on the command line, what the hypervisor then does wrong and what the
// pagepoke image reports under it, in one table both read, so that `--hv-bug list` and
// `hvbug=list` say the same. A bug's number is its row; the image never refers to this
// header, so it takes no room there.
#pragma once

#include <stdint.h>

// Each bug by its row; both hypervisors name a bug only so (hvkernel keeps a set of them as
// the bits 1 << row).
enum class hv_bug : uint32_t {
    stale_tlb,
    no_user_check,
    iret_returns,
    spurious_tick,
    ignore_directory,
    shifted_frames,
    early_fault,
    skip_invlpg,
    no_accessed_dirty,
    read_only_writable,
    ignore_directory_rights,
    wrong_cr2,
    no_directory_flush,
};

struct hv_bug_text {
    hv_bug bug;
    const char *name;     // as on the command line: "stale-tlb"
    const char *effect;   // what the hypervisor then does wrong
    const char *expected; // what the pagepoke image reports under it
};

inline constexpr hv_bug_text hv_bug_texts[] = {
    {hv_bug::stale_tlb, "stale-tlb", "hv_invalidate_page is acknowledged but not applied",
     "status -11: page 0x66800000 expected 1023, read 0"},
    {hv_bug::no_user_check, "no-user-check",
     "the user context is not refused supervisor-only pages",
     "a second \"pagepoke: Read test completed\", then status -14"},
    {hv_bug::iret_returns, "iret-returns", "hv_iret returns to its caller",
     "\"HV iret returned\", status -12"},
    {hv_bug::spurious_tick, "spurious-tick",
     "a vector 0x20 interrupt at the first hv_invalidate_page, interrupts disabled or not",
     "\"Tick called?\", status -10"},
    {hv_bug::ignore_directory, "ignore-directory",
     "hv_set_page_directory is acknowledged, the boot translation stays",
     "the window is unmapped: status -13 at the first write"},
    {hv_bug::shifted_frames, "shifted-frames",
     "every table entry is translated to the frame after the one it names",
     "the image runs its code from the wrong frames after \"Setting up page directory\": "
     "never a pass; how it ends depends on the image's layout"},
    {hv_bug::early_fault, "early-fault",
     "a page fault injected at the first access to an invalidated page (the first window "
     "access of the first read pass)",
     "\"Pagepoke failed (early page fault)\", status -13"},
    {hv_bug::skip_invlpg, "skip-invlpg",
     "hv_invalidate_page clears the shadow entry but the processor's translation is kept",
     "the plain image passes (its 1,024 touches between remap and read evict the stale "
     "translation); the suite's invalidation checks fail"},
    {hv_bug::no_accessed_dirty, "no-accessed-dirty",
     "accessed and dirty bits are never written back to the guest's entries",
     "the plain image passes; the suite's accessed/dirty checks fail"},
    {hv_bug::read_only_writable, "read-only-writable",
     "a read-only guest entry is shadowed writable",
     "the plain image passes; the suite's writes to read-only pages complete"},
    {hv_bug::ignore_directory_rights, "ignore-directory-rights",
     "only the table entry's user and writable bits are checked, not the directory entry's",
     "the plain image passes; the suite's rights rows with a restricting directory entry fail"},
    {hv_bug::wrong_cr2, "wrong-cr2", "MOV r32, CR2 answers 0",
     "the plain image passes; every suite check that expects a fault fails"},
    {hv_bug::no_directory_flush, "no-directory-flush", "hv_set_page_directory keeps the old shadow",
     "the plain image passes; the suite's directory-switch checks fail"},
};

inline constexpr uint32_t hv_bug_count = sizeof(hv_bug_texts) / sizeof(hv_bug_texts[0]);

// The row of `name` as on the command line, or a null pointer.
constexpr const hv_bug_text *hv_bug_lookup(const char *name) {
    for (const hv_bug_text &row : hv_bug_texts) {
        const char *a = row.name, *b = name;
        while (*a != 0 && *a == *b)
            ++a, ++b;
        if (*a == *b)
            return &row;
    }
    return nullptr;
}

constexpr bool hv_bugs_in_row_order() {
    for (uint32_t i = 0; i < hv_bug_count; ++i)
        if (uint32_t(hv_bug_texts[i].bug) != i)
            return false;
    return true;
}
static_assert(hv_bugs_in_row_order(), "each row is its bug's number");
static_assert(hv_bug_count == uint32_t(hv_bug::no_directory_flush) + 1, "a row for every bug");
static_assert(hv_bug_lookup("skip-invlpg")->bug == hv_bug::skip_invlpg &&
              hv_bug_lookup("skip") == nullptr);
