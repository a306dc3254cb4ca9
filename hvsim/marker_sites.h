// Where the machine stops for the marker instruction (XCHG EBX,EBX, bytes 87 DB).
//
// The engine stops at an exit address before the instruction there (translation ends the
// block and the engine returns with EIP at it). The block hook disassembles every block
// shape it has not seen: a block that holds the marker was translated before its address
// was an exit, so the address becomes one and the block is translated again. Every
// executed marker is found that way, in the image, in a module or in code written at run
// time, at any privilege level and under any translation, and only at instruction starts.
//
// The engine walks every exit at each start (it drops the translation before each one), so
// it is given only the few sites used last: the cost of a marker does not depend on how many
// there are. A block translated while its site was an exit keeps ending there; one
// translated after its site left the list holds the marker again and is caught again.
//
// At the stop the run loop reads the bytes at EIP through the current translation: only an
// instruction that is the marker now is taken; a site whose bytes were overwritten is
// disarmed and its instruction runs.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <set>
#include <vector>

namespace hvsim {

class MarkerSites {
  public:
    static constexpr uint8_t byte0 = 0x87, byte1 = 0xDB;
    static constexpr size_t engine_exits = 16; // sites the engine is given at a time

    // A site at `address` the engine stops at from the next translation on.
    void arm(uint32_t address);
    // No longer a site: its instruction runs.
    void disarm(uint32_t address);
    bool armed(uint32_t address) const { return sites_.count(address) != 0; }
    size_t size() const { return sites_.size(); }
    // Hands the engine its exits (the sites armed last).
    uc_err commit(uc_engine *uc) const;

  private:
    std::set<uint32_t> sites_;
    std::vector<uint64_t> recent_; // the engine's exits, the latest last
};

} // namespace hvsim
