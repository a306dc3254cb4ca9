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
        t[i] = {hv_bug_texts[i].bug, hv_bug_texts[i].name, hv_bug_texts[i].effect,
                hv_bug_texts[i].expected};
    return t;
}();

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
