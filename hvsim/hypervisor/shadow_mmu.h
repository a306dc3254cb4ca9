// The hypervisor's memory unit. The engine translates through page tables with a real
// TLB, so the guest's translation is a set of shadow tables the engine walks:
//
//   guest tables --walk--> translation cache (the guest's "TLB": frame, W, U, dirty)
//   translation cache --install--> shadow tables in the hypervisor's area (CR3 points at
//                                  them), each entry naming the guest frame itself
//
// Guest-physical address p is engine address p (one region over guest RAM), so a shadow
// entry holds the guest frame and nothing else is mapped per page. A shadow entry starts not
// present: the first access faults exactly, the hypervisor consults the cache (walking the
// guest's tables on a miss) and installs the entry or hands the fault to the guest. Shadow
// entries are writable only once the guest entry is dirty, so that dirty bits are set as
// hardware sets them. Both guest contexts run at CPL 3, so every shadow entry is a user
// entry; the user context is simply never given one the guest did not grant to users.
// Taking an entry away (invalidation, a new directory, a context switch) flushes the
// engine's TLB; granting one needs no flush, as the engine caches no refusals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "hvsim/engine/machine.h"
#include "hvsim/x86/page_entry.h"

namespace hvsim {

// What the guest's tables say about one page.
struct Translation {
    uint32_t frame = 0; // guest-physical address of the page
    bool writable = false, user = false, dirty = false;
    std::optional<uint32_t> entry; // guest-physical address of the table entry (with a directory)
};

// The outcome of an access as the guest's MMU would decide it.
struct Access {
    enum Kind { ok, fault, bad_table } kind = ok;
    Translation translation;
    uint32_t error_code = 0; // for a fault: P, W, U as the guest sees them
    std::string why;         // bad_table: which entry names what outside guest memory
};

class ShadowMmu {
  public:
    // The faults the unit can be told to make (the hypervisor's memory bugs).
    struct Faults {
        bool no_user_check = false;      // the user context is not refused supervisor-only pages
        bool shifted_frames = false;     // every table entry names the frame after its own
        bool skip_invlpg = false;        // an invalidation leaves the engine's TLB as it was
        bool no_accessed_dirty = false;  // the guest's entries never learn A or D
        bool read_only_writable = false; // every present page writable
        bool ignore_directory_rights = false; // rights from the table entry alone
        bool no_directory_flush = false;      // a new directory keeps the cache
    };
    // Everything above `maxvaddr` is the hypervisor's and never translates.
    ShadowMmu(Faults faults, uint32_t maxvaddr);
    ~ShadowMmu();
    ShadowMmu(const ShadowMmu &) = delete;
    ShadowMmu &operator=(const ShadowMmu &) = delete;

    // Maps guest RAM at its own addresses and the hypervisor's area (guest_layout.h) into
    // the engine; the shadow tables map the area's descriptor table, whose contents are the
    // hypervisor's.
    void map(Machine &m);
    uint32_t shadow_directory() const; // CR3

    // The guest's page directory (nullopt: identity over guest RAM, the boot view). A new
    // directory empties the cache, as loading CR3 empties a TLB.
    void set_directory(Machine &m, std::optional<uint32_t> directory);
    // Drops the cached translation of one page (INVLPG).
    void invalidate(Machine &m, uint32_t vaddr);
    // The shadow entries belong to one context: switching drops them (not the cache).
    void set_user_context(Machine &m, bool user);

    // The guest's view of one access, through the cache (a miss walks the tables, setting
    // accessed bits; a permitted write sets the dirty bit). `install` also makes Unicorn's
    // shadow entry for the page, so that the faulting instruction can be retried.
    Access access(Machine &m, uint32_t vaddr, bool write, bool install);
    // The same without any side effect, for inspection: guest-physical or nullopt.
    std::optional<uint32_t> peek(Machine &m, uint32_t vaddr);
    // The address as the installed shadow entries have it, the processor's view; nullopt
    // for a page the guest has not touched since its entry was last dropped.
    std::optional<uint32_t> in_force(uint32_t vaddr);
    // Whether the engine's shadow entry for the page is in place and permits the access.
    bool allows(uint32_t vaddr, bool write);

    uint64_t fills() const { return fills_; }
    uint64_t cached() const { return cache_.size(); }
    bool was_invalidated(uint32_t vaddr) const { return invalidated_.count(vaddr >> 12) != 0; }

  private:
    struct Cached {
        Translation t;
        bool installed = false;
    };
    Access walk(Machine &m, uint32_t vaddr, bool set_accessed);
    bool reachable(const Translation &t) const;
    void install(uint32_t page, Cached &c);
    void clear_installed(Machine &m);
    x86::PageEntry *shadow_entry(uint32_t page);
    x86::PageEntry *shadow_directory_entries();

    Faults faults_;
    uint32_t maxvaddr_;
    uint8_t *hv_area_ = nullptr;
    uint64_t ram_size_ = 0;
    std::optional<uint32_t> directory_;
    bool user_ = false;
    std::unordered_map<uint32_t, Cached> cache_; // virtual page number -> entry
    std::unordered_set<uint32_t> installed_;     // pages with a shadow entry
    std::unordered_set<uint32_t> invalidated_;
    uint64_t fills_ = 0;
};

} // namespace hvsim
