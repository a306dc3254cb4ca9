/*
 * Keeps every armed address in a set and the latest ones in a short list; changes to the list
 * reach the engine only when commit is called.
 */
#include "hvsim/marker_sites.h"

#include <algorithm>

namespace hvsim {

void MarkerSites::arm(uint32_t address) {
    sites_.insert(address);
    // Removing first keeps the list free of duplicates and makes a re-armed site the newest. A
    // 17th address pushes out the oldest, which stays armed in sites_.
    std::erase(recent_, address);
    recent_.push_back(address);
    if (recent_.size() > engine_exits)
        recent_.erase(recent_.begin());
}

void MarkerSites::disarm(uint32_t address) {
    sites_.erase(address);
    std::erase(recent_, address);
}

uc_err MarkerSites::commit(uc_engine *uc) const {
    return uc_ctl_set_exits(uc, const_cast<uint64_t *>(recent_.data()), recent_.size());
}

} // namespace hvsim
