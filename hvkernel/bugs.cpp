// The injectable bugs: the rows of the one table hvsim reads too (kernel/hv/hv_bugs.h), each
// with its bit in hvk_config::bugs.
#include "hv/hv_bugs.h"
#include "hvk.h"

#define HVK_BUG_ROW(bit, row)                                                                      \
    { bit, hv_bug_texts[row].name, hv_bug_texts[row].effect, hv_bug_texts[row].expected }

static_assert(hv_bug_named(0, "stale-tlb") && hv_bug_named(1, "no-user-check") &&
                  hv_bug_named(2, "iret-returns") && hv_bug_named(3, "spurious-tick") &&
                  hv_bug_named(4, "ignore-directory") && hv_bug_named(5, "shifted-frames") &&
                  hv_bug_named(6, "early-fault") && hv_bug_named(7, "skip-invlpg") &&
                  hv_bug_named(8, "no-accessed-dirty") && hv_bug_named(9, "read-only-writable") &&
                  hv_bug_named(10, "ignore-directory-rights") && hv_bug_named(11, "wrong-cr2") &&
                  hv_bug_named(12, "no-directory-flush"),
              "the rows in the order of the bits below");

const hvk_bug_info hvk_bug_table[13] = {
    HVK_BUG_ROW(HVK_BUG_STALE_TLB, 0),
    HVK_BUG_ROW(HVK_BUG_NO_USER_CHECK, 1),
    HVK_BUG_ROW(HVK_BUG_IRET_RETURNS, 2),
    HVK_BUG_ROW(HVK_BUG_SPURIOUS_TICK, 3),
    HVK_BUG_ROW(HVK_BUG_IGNORE_DIRECTORY, 4),
    HVK_BUG_ROW(HVK_BUG_SHIFTED_FRAMES, 5),
    HVK_BUG_ROW(HVK_BUG_EARLY_FAULT, 6),
    HVK_BUG_ROW(HVK_BUG_SKIP_INVLPG, 7),
    HVK_BUG_ROW(HVK_BUG_NO_ACCESSED_DIRTY, 8),
    HVK_BUG_ROW(HVK_BUG_READ_ONLY_WRITABLE, 9),
    HVK_BUG_ROW(HVK_BUG_IGNORE_DIRECTORY_RIGHTS, 10),
    HVK_BUG_ROW(HVK_BUG_WRONG_CR2, 11),
    HVK_BUG_ROW(HVK_BUG_NO_DIRECTORY_FLUSH, 12),
};
