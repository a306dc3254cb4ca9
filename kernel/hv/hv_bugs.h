// The injectable bugs of the two reference hypervisors (hvsim's built-in one and hvkernel):
// each one's name on the command line, what the hypervisor then does wrong and what the
// pagepoke image reports under it, in one table both read, so that `--hv-bug list` and
// `hvbug=list` say the same. A bug's number is its row; the image never refers to this
// header, so it takes no room there.
#pragma once

#include <stdint.h>

struct hv_bug_text {
    const char *name;     // as on the command line: "stale-tlb"
    const char *effect;   // what the hypervisor then does wrong
    const char *expected; // what the pagepoke image reports under it
};

inline constexpr hv_bug_text hv_bug_texts[] = {
    {"stale-tlb", "hv_invalidate_page is acknowledged but not applied",
     "status -11: page 0x66800000 expected 1023, read 0"},
    {"no-user-check", "the user context is not refused supervisor-only pages",
     "a second \"pagepoke: Read test completed\", then status -14"},
    {"iret-returns", "hv_iret returns to its caller", "\"HV iret returned\", status -12"},
    {"spurious-tick",
     "a vector 0x20 interrupt at the first hv_invalidate_page, interrupts disabled or not",
     "\"Tick called?\", status -10"},
    {"ignore-directory", "hv_set_page_directory is acknowledged, the boot translation stays",
     "the window is unmapped: status -13 at the first write"},
    {"shifted-frames", "every table entry is translated to the frame after the one it names",
     "the image runs its code from the wrong frames after \"Setting up page directory\": "
     "never a pass; how it ends depends on the image's layout"},
    {"early-fault",
     "a page fault injected at the first access to an invalidated page (the first window "
     "access of the first read pass)",
     "\"Pagepoke failed (early page fault)\", status -13"},
    {"skip-invlpg",
     "hv_invalidate_page clears the shadow entry but the processor's translation is kept",
     "the plain image passes (its 1,024 touches between remap and read evict the stale "
     "translation); the suite's invalidation checks fail"},
    {"no-accessed-dirty", "accessed and dirty bits are never written back to the guest's entries",
     "the plain image passes; the suite's accessed/dirty checks fail"},
    {"read-only-writable", "a read-only guest entry is shadowed writable",
     "the plain image passes; the suite's writes to read-only pages complete"},
    {"ignore-directory-rights",
     "only the table entry's user and writable bits are checked, not the directory entry's",
     "the plain image passes; the suite's rights rows with a restricting directory entry fail"},
    {"wrong-cr2", "MOV r32, CR2 answers 0",
     "the plain image passes; every suite check that expects a fault fails"},
    {"no-directory-flush", "hv_set_page_directory keeps the old shadow",
     "the plain image passes; the suite's directory-switch checks fail"},
};

inline constexpr uint32_t hv_bug_count = sizeof(hv_bug_texts) / sizeof(hv_bug_texts[0]);
static_assert(hv_bug_count == 13);

// For the static checks that tie each hypervisor's own bug numbers to the rows.
constexpr bool hv_bug_named(uint32_t row, const char *name) {
    const char *a = hv_bug_texts[row].name;
    while (*a != 0 && *a == *name)
        ++a, ++name;
    return *a == *name;
}
