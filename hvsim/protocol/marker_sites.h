// Where the machine stops for the marker instruction (XCHG EBX,EBX, bytes 87 DB).
//
// The engine stops at an exit address before the instruction there (translation ends the
// block and the engine returns with EIP at it). The block hook disassembles every block
// shape it has not seen: a block that holds the marker was translated before its address
// was an exit, so the address becomes one and the block is translated again. Every
// executed marker is found that way, in the image, in a module or in code written at run
// time, at any privilege level and under any translation, and only at instruction starts.
//
// At each start the engine drops the translation before every exit, walking the page
// tables there; a walk that faults would change CR2 and the engine's nesting state. So the
// engine holds exits only while they are needed and surely mapped: the markers of the block
// just found, until they are taken, while the machine stops on their page. (Keeping a taken
// site as an exit for the next pass of a loop broke the guest road's fault delivery.) A block
// translated while its site was an exit keeps ending there; one translated later holds the marker
// again and is caught again. The cost of a marker thus does not depend on how many sites
// there are.
//
// At the stop the run loop reads the bytes at EIP through the current translation: only an
// instruction that is the marker now is taken; a site whose bytes were overwritten is
// disarmed and its instruction runs.
//
// A block that starts at its only marker needs no exit at all: the block hook takes the
// call before the block runs (the same check of the bytes first) and the engine executes
// the XCHG, which changes nothing. That is every later pass through a site in a loop: the
// block before the site was translated while it was an exit and still ends there.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace hvsim {

class MarkerSites {
  public:
    static constexpr uint8_t byte0 = 0x87, byte1 = 0xDB;
    static constexpr size_t engine_exits = 16; // exits the engine is given at a time

    // Markers of a block the engine translated without them: sites from now on, and the
    // engine's exits until the next start that follows no marker stop (the first few, and
    // each later one on the same page once an earlier one is taken). `ports` are the
    // block's IN/OUT instructions, stopped at the same way (not sites: the platform checks
    // them against the I/O permission at the stop).
    void arm_block(const std::vector<uint32_t> &markers, const std::vector<uint32_t> &ports = {});
    bool port_stop(uint32_t address) const { return ports_.count(address) != 0; }
    // The engine stopped at `address`, a site (or elsewhere: nullopt); keeps as exits only
    // the block's later markers on the same page.
    void stopped(std::optional<uint32_t> address);
    // A site taken where a block starts at it (no exit needed).
    void add_site(uint32_t address) { sites_.insert(address); }
    // No longer a site: its instruction runs.
    void disarm(uint32_t address);
    bool armed(uint32_t address) const { return sites_.count(address) != 0; }
    size_t size() const { return sites_.size(); }
    // Hands the engine its exits when they changed since the last call.
    uc_err commit(uc_engine *uc);

  private:
    std::set<uint32_t> sites_;
    std::set<uint32_t> ports_;    // port instructions of the blocks armed last
    std::vector<uint64_t> exits_; // the engine's exits
    // The block's later markers, beyond the engine's few exits: exits as the earlier ones
    // are taken.
    std::vector<uint64_t> pending_;
    bool changed_ = false;
};

} // namespace hvsim
