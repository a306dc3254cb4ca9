/*
 * Keeps a short list of exit addresses for the engine with a queue of further markers behind it:
 * arming fills both, a stop prunes both and refills the list from the queue, and the engine learns
 * of it only at commit.
 */
#include "hvsim/protocol/marker_sites.h"

#include <algorithm>

namespace hvsim {

void MarkerSites::arm_block(const std::vector<uint32_t> &markers,
                            const std::vector<uint32_t> &ports) {
    exits_.clear();
    pending_.clear();
    for (uint32_t a : markers) {
        sites_.insert(a);
        if (exits_.size() < engine_exits)
            exits_.push_back(a);
        else
            pending_.push_back(a);
    }
    // Ports get only the room the markers left and are not queued: with 14 markers and 4 ports,
    // the first 2 ports become exits.
    for (uint32_t a : ports)
        if (exits_.size() < engine_exits) {
            ports_.insert(a);
            exits_.push_back(a);
        }
    changed_ = true;
}

void MarkerSites::stopped(std::optional<uint32_t> address) {
    if (exits_.empty())
        return;
    const size_t before = exits_.size();
    auto elsewhere = [&](uint64_t e) {
        // Shifting by 12 gives the 4 KiB page number. A stop at 0x1010 drops 0x1010 itself and
        // 0x2000 but keeps 0x1FF0; without an address everything is dropped.
        return !address || e == *address || (e >> 12) != (*address >> 12);
    };
    std::erase_if(exits_, elsewhere);
    std::erase_if(pending_, elsewhere);
    // The block's next markers on the page take the freed places, so that the code between
    // two of them is translated once, up to the next.
    size_t taken = 0;
    while (exits_.size() < engine_exits && taken < pending_.size())
        exits_.push_back(pending_[taken++]);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    changed_ |= exits_.size() != before || taken != 0;
}

void MarkerSites::disarm(uint32_t address) {
    sites_.erase(address);
    std::erase(pending_, address);
    changed_ |= std::erase(exits_, address) != 0;
}

uc_err MarkerSites::commit(uc_engine *uc) {
    if (!changed_)
        return UC_ERR_OK;
    changed_ = false;
    return uc_ctl_set_exits(uc, exits_.data(), exits_.size());
}

} // namespace hvsim
