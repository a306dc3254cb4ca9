// The injectable hypervisor bugs: names, effects and what the pagepoke image reports.
#include <array>

#include "hvsim/hypervisor.h"

namespace hvsim {

namespace {
// Each row gives the bug, its command name, what it changes and what the image then reports.
// Adjacent string literals join into one field, so the commas decide where a column ends. Names
// must stay unique, because the lookup below returns the first match.
constexpr std::array<HvBugInfo, 7> table = {{
    {HvBug::stale_tlb, "stale-tlb", "hv_invalidate_page is acknowledged but not applied",
     "status -11: page 0x66800000 expected 1023, read 0"},
    {HvBug::no_user_check, "no-user-check", "the user context is not refused supervisor-only pages",
     "a second \"pagepoke: Read test completed\", then status -14"},
    {HvBug::iret_returns, "iret-returns", "hv_iret returns to its caller",
     "\"HV iret returned\", status -12"},
    {HvBug::spurious_tick, "spurious-tick",
     "a vector 0x20 interrupt at the first hv_invalidate_page, interrupts disabled or not",
     "\"Tick called?\", status -10"},
    {HvBug::ignore_directory, "ignore-directory",
     "hv_set_page_directory is acknowledged, the boot translation stays",
     "the window is unmapped: status -13 at the first write"},
    {HvBug::shifted_frames, "shifted-frames",
     "every table entry is translated to the frame after the one it names",
     "the image runs its code from the wrong frames after \"Setting up page directory\": "
     "never a pass; how it ends depends on the image's layout"},
    {HvBug::early_fault, "early-fault",
     "a page fault injected at the first access to an invalidated page (the first window "
     "access of the first read pass)",
     "\"Pagepoke failed (early page fault)\", status -13"},
}};
} // namespace

// A view of static storage: it stays valid for the life of the program and keeps the order of the
// rows.
std::span<const HvBugInfo> hv_bug_table() {
    return table;
}

// The match is exact, case and hyphens included: "stale-tlb" gives HvBug::stale_tlb, while
// "stale_tlb" or an empty name gives nullopt.
std::optional<HvBug> hv_bug_by_name(std::string_view name) {
    for (const HvBugInfo &b : table)
        if (b.name == name)
            return b.bug;
    return std::nullopt;
}

} // namespace hvsim
