// A TLB that never evicts, for the reference PC: every translation the processor has used
// stays in force, per page and per privilege class, until an INVLPG of that page, a CR3 load
// (global pages stay under CR4.PGE) or a change of the paging controls, which is as long as
// x86 lets a processor keep one. The engine's own TLB forgets entries at random
// (EngineQuirks.TheTlbForgetsARewrittenEntryAfterOtherPages), so a skipped invalidation
// hides from it by chance; answered from this record, the engine's misses read the old
// frame on every run.
//
// The record answers the engine's TLB misses (its virtual TLB mode: the engine asks for
// every miss and never walks itself, EngineQuirks.AVirtualTlbReadsTheFillHooksRecord). A
// miss of a page not in the record walks the guest's tables and sets accessed and dirty bits
// as the processor does; a faulting walk records nothing, as a processor caches no fault.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "kernel/x86/paging.h"
#include "kernel/x86/registers.h"

namespace hvsim {

// The guest-physical memory the walk reads and writes its table entries in.
class TableMemory {
  public:
    virtual ~TableMemory() = default;
    virtual std::optional<uint32_t> read32(uint32_t paddr) = 0; // nullopt outside memory
    virtual void write32(uint32_t paddr, uint32_t value) = 0;
};

// The paging controls a walk depends on.
struct PagingControls {
    static constexpr uint32_t cr0_wp = X86_CR0_WP, cr0_pg = X86_CR0_PG, cr4_pse = X86_CR4_PSE,
                              cr4_pge = X86_CR4_PGE;
    uint32_t cr0 = 0, cr3 = 0, cr4 = 0;
};

class StrictTlb {
  public:
    enum class Kind { read, write, fetch };
    struct Miss {
        uint32_t vaddr = 0;
        Kind kind = Kind::read;
        bool user = false; // the access is made at CPL 3
    };
    struct Answer {
        std::optional<uint32_t> frame; // nullopt: the access page-faults
        bool writable = false;         // the engine may write through it without asking again
        uint32_t error_code = 0;       // P, W, U of the page fault
    };

    // The engine missed `m`: the recorded translation of its page and class, else a walk.
    // A recorded translation that forbids the access faults (x86 may fault on a stale entry
    // before looking at the tables again) and is dropped, as a page fault drops the entries
    // of its address.
    Answer fill(const Miss &m, const PagingControls &c, TableMemory &mem);

    // INVLPG: both classes, global or not, and every translation made from the 4 MiB page
    // that holds `vaddr` where one was; true when such a large page's translations went.
    bool invalidate_page(uint32_t vaddr);
    void load_cr3(const PagingControls &c); // keeps global translations under CR4.PGE
    void paging_changed();                  // CR0.PG or WP, CR4.PSE or PGE: drops every one
    // Whether writing CR0 or CR4 from `before` to `after` changes how pages translate.
    static bool changes_paging(const PagingControls &before, const PagingControls &after);

    // The frame recorded for the page of `vaddr` and class `user`, without a walk.
    std::optional<uint32_t> held(uint32_t vaddr, bool user) const;
    // Drops one class's translation of a page (a processor may drop any at any time).
    void forget(uint32_t vaddr, bool user) { record_.erase(key(vaddr, user)); }

    size_t size() const { return record_.size(); }

  private:
    struct Entry {
        uint32_t frame = 0;    // of the 4 KiB page
        uint32_t pte_at = 0;   // guest-physical address of the entry that maps it
        bool writable = false; // for this class under the CR0.WP the walk saw
        bool dirty = false;    // D was set in the entry when it was recorded or written
        bool global = false;
        bool large = false; // made from a 4 MiB page
    };
    static uint64_t key(uint32_t vaddr, bool user) { return (uint64_t(vaddr >> 12) << 1) | user; }
    std::optional<Entry> walk(const Miss &m, const PagingControls &c, TableMemory &mem,
                              uint32_t &error_code);
    std::unordered_map<uint64_t, Entry> record_;
    // Translations made from 4 MiB pages, by 4 MiB region (an upper bound): an INVLPG looks
    // for them only where there may be some.
    std::unordered_map<uint32_t, uint32_t> large_;
};

} // namespace hvsim
