// The injectable hypervisor bugs as the machine reads them.
#include <array>

#include "hvsim/hypervisor/hypervisor.h"
#include "kernel/hv/hv_bugs.h"

namespace hvsim {

namespace {
// The rows of the two hypervisors' one table (kernel/hv/hv_bugs.h), in the machine's types.
constexpr std::array<HvBugInfo, hv_bug_count> table = [] {
    std::array<HvBugInfo, hv_bug_count> t{};
    for (uint32_t i = 0; i < hv_bug_count; ++i)
        t[i] = {HvBug(i), hv_bug_texts[i].name, hv_bug_texts[i].effect, hv_bug_texts[i].expected};
    return t;
}();

static_assert(hv_bug_named(uint32_t(HvBug::stale_tlb), "stale-tlb") &&
                  hv_bug_named(uint32_t(HvBug::no_user_check), "no-user-check") &&
                  hv_bug_named(uint32_t(HvBug::iret_returns), "iret-returns") &&
                  hv_bug_named(uint32_t(HvBug::spurious_tick), "spurious-tick") &&
                  hv_bug_named(uint32_t(HvBug::ignore_directory), "ignore-directory") &&
                  hv_bug_named(uint32_t(HvBug::shifted_frames), "shifted-frames") &&
                  hv_bug_named(uint32_t(HvBug::early_fault), "early-fault") &&
                  hv_bug_named(uint32_t(HvBug::skip_invlpg), "skip-invlpg") &&
                  hv_bug_named(uint32_t(HvBug::no_accessed_dirty), "no-accessed-dirty") &&
                  hv_bug_named(uint32_t(HvBug::read_only_writable), "read-only-writable") &&
                  hv_bug_named(uint32_t(HvBug::ignore_directory_rights),
                               "ignore-directory-rights") &&
                  hv_bug_named(uint32_t(HvBug::wrong_cr2), "wrong-cr2") &&
                  hv_bug_named(uint32_t(HvBug::no_directory_flush), "no-directory-flush"),
              "each bug's number is its row");
} // namespace

std::span<const HvBugInfo> hv_bug_table() {
    return table;
}

std::optional<HvBug> hv_bug_by_name(std::string_view name) {
    for (const HvBugInfo &b : table)
        if (b.name == name)
            return b.bug;
    return std::nullopt;
}

} // namespace hvsim
