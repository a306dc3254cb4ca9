// The injectable bugs: names, effects and what the pagepoke image reports under each, in
// the reference machine's words.
#include "hvk.h"

const hvk_bug_info hvk_bug_table[7] = {
    {HVK_BUG_STALE_TLB, "stale-tlb", "hv_invalidate_page is acknowledged but not applied",
     "status -11: page 0x66800000 expected 1023, read 0"},
    {HVK_BUG_NO_USER_CHECK, "no-user-check",
     "the user context is not refused supervisor-only pages",
     "a second \"pagepoke: Read test completed\", then status -14"},
    {HVK_BUG_IRET_RETURNS, "iret-returns", "hv_iret returns to its caller",
     "\"HV iret returned\", status -12"},
    {HVK_BUG_SPURIOUS_TICK, "spurious-tick",
     "a vector 0x20 interrupt at the first hv_invalidate_page, interrupts disabled or not",
     "\"Tick called?\", status -10"},
    {HVK_BUG_IGNORE_DIRECTORY, "ignore-directory",
     "hv_set_page_directory is acknowledged, the boot translation stays",
     "the window is unmapped: status -13 at the first write"},
    {HVK_BUG_SHIFTED_FRAMES, "shifted-frames",
     "every table entry is translated to the frame after the one it names",
     "never a pass; how it ends depends on the image's layout"},
    {HVK_BUG_EARLY_FAULT, "early-fault",
     "a page fault injected at the first access to an invalidated page",
     "\"Pagepoke failed (early page fault)\", status -13"},
};
