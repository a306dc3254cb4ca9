// The memory unit: guest table walk, the translation cache and the shadow entries.
#include "hvsim/hypervisor/shadow_mmu.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include "hvsim/hypervisor/guest_layout.h"
#include "kernel/hv/hv_rules.h"

namespace hvsim {

using namespace guest_layout;
using x86::PageEntry;
using x86::PageFaultError;

// Stores the settings only. map() has to run before any method that touches a shadow entry,
// because hv_area_ is null until then.
ShadowMmu::ShadowMmu(Faults faults, uint32_t maxvaddr) : faults_(faults), maxvaddr_(maxvaddr) {}

ShadowMmu::~ShadowMmu() {
    if (hv_area_)
        munmap(hv_area_, area_size);
}

void ShadowMmu::map(Machine &m) {
    ram_size_ = m.ram_size();
    void *area =
        mmap(nullptr, area_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        throw InputError("cannot reserve host memory for the hypervisor's area");
    // Owned from here on, so the destructor releases the area even if mapping it into the engine
    // throws below.
    hv_area_ = static_cast<uint8_t *>(area);
    // Nothing else is mapped: every virtual address the shadow tables leave out faults in the
    // walk, before the engine looks for a region.
    if (uc_mem_map_ptr(m.uc(), 0, ram_size_, UC_PROT_ALL, m.ram()) != UC_ERR_OK ||
        uc_mem_map_ptr(m.uc(), hv_area_base, area_size, UC_PROT_ALL, hv_area_) != UC_ERR_OK)
        throw InputError("cannot map guest memory and the hypervisor's area into the engine");

    // A fresh anonymous mapping is zero-filled, so the shadow entries not written here start out
    // not present. These two entries are supervisor ones, which keeps guest code at CPL 3 from
    // reaching the area through them.
    auto *area_table = reinterpret_cast<PageEntry *>(hv_area_ + area_table_offset);
    shadow_directory_entries()[guest_tables] =
        PageEntry::make(hv_area_base + area_table_offset, true, false);
    area_table[0] = PageEntry::make(hv_area_base + gdt_offset, false, false);
}

uint32_t ShadowMmu::shadow_directory() const {
    return hv_area_base + directory_offset;
}

PageEntry *ShadowMmu::shadow_directory_entries() {
    return reinterpret_cast<PageEntry *>(hv_area_ + directory_offset);
}

// The shadow tables lie back to back, one page for each directory slot, so the page number alone
// finds the entry: page 0x12345 is entry 837 of table 72. The directory entry above it is not
// consulted; install() sees to that.
PageEntry *ShadowMmu::shadow_entry(uint32_t page) {
    auto *table = reinterpret_cast<PageEntry *>(hv_area_ + tables_offset +
                                                (page / PAGING_ENTRIES) * X86_PAGE_SIZE);
    return &table[page % PAGING_ENTRIES];
}

// Checked on each access against the current context, not stored with the translation, which is
// why the cache can outlive a context switch.
bool ShadowMmu::reachable(const Translation &t) const {
    return t.user || !user_ || faults_.no_user_check;
}

// Leaves error_code at 0 on a fault, since only access() knows whether the access was a write. An
// entry that points outside guest memory is reported as bad_table, apart from faults the guest
// should handle itself.
Access ShadowMmu::walk(Machine &m, uint32_t vaddr, bool set_accessed) {
    Access a;
    auto not_present = [&] {
        a.kind = Access::fault;
        return a;
    };
    if (vaddr > maxvaddr_)
        return not_present();
    if (!directory_) {
        if (vaddr >= ram_size_)
            return not_present();
        // Without a directory there is no entry to write back to. The page counts as dirty
        // already, so its first shadow entry is writable.
        a.translation = {vaddr & PageEntry::frame_mask, true, true, true, std::nullopt};
        return a;
    }
    const uint32_t pde_at = *directory_ + x86::directory_index(vaddr) * 4;
    PageEntry pde, pte;
    m.read_phys(pde_at, &pde, sizeof pde);
    if (!pde.present())
        return not_present();
    const uint32_t table = pde.frame();
    // Added in 64 bits because a table at 0xFFFFF000 plus one page would wrap to 0 and pass the
    // test.
    if (uint64_t(table) + X86_PAGE_SIZE > ram_size_) {
        a.kind = Access::bad_table;
        char why[hv_detail_size];
        hv_text t(why, sizeof why);
        a.why = hv_write_why_directory(t, x86::directory_index(vaddr), pde.raw, table).out;
        return a;
    }
    const uint32_t pte_at = table + x86::table_index(vaddr) * 4;
    m.read_phys(pte_at, &pte, sizeof pte);
    if (!pte.present())
        return not_present();
    uint64_t frame = pte.frame();
    if (faults_.shifted_frames)
        frame += X86_PAGE_SIZE;
    if (frame + X86_PAGE_SIZE > ram_size_) {
        a.kind = Access::bad_table;
        char why[hv_detail_size];
        hv_text t(why, sizeof why);
        a.why = hv_write_why_table_entry(t, vaddr & PageEntry::frame_mask, pte.raw, pte_at,
                                         uint32_t(frame))
                    .out;
        return a;
    }
    // Reached only once both entries are present and in range, so a failed walk changes nothing in
    // the guest's tables. peek() passes false to leave them alone altogether.
    if (set_accessed && !faults_.no_accessed_dirty) {
        if (!pde.accessed()) {
            pde.set_accessed();
            m.write_phys(pde_at, &pde, sizeof pde);
        }
        // A recursive directory may have made the two entries one.
        m.read_phys(pte_at, &pte, sizeof pte);
        if (!pte.accessed()) {
            pte.set_accessed();
            m.write_phys(pte_at, &pte, sizeof pte);
        }
    }
    a.translation.frame = uint32_t(frame);
    const bool table_only = faults_.ignore_directory_rights;
    // Both levels must grant a right: a writable table entry under a read-only directory entry
    // gives a read-only page.
    a.translation.writable =
        (pte.writable() && (table_only || pde.writable())) || faults_.read_only_writable;
    a.translation.user = pte.user() && (table_only || pde.user());
    a.translation.dirty = pte.dirty();
    a.translation.entry = pte_at;
    return a;
}

// Looks in the cache first and walks on a miss. The rights are then judged from the cached copy,
// so a guest that edits a table entry sees the old rights until it invalidates the page or loads a
// directory.
Access ShadowMmu::access(Machine &m, uint32_t vaddr, bool write, bool install) {
    const uint32_t page = vaddr >> X86_PAGE_SHIFT;
    auto it = cache_.find(page);
    if (it == cache_.end()) {
        Access a = walk(m, vaddr, true);
        if (a.kind == Access::fault)
            a.error_code = PageFaultError::encode(false, write, user_);
        if (a.kind != Access::ok)
            return a;
        ++fills_;
        it = cache_.emplace(page, Cached{a.translation, false}).first;
    }
    Cached &c = it->second;
    Access a;
    a.translation = c.t;
    if (!reachable(c.t) || (write && !c.t.writable)) {
        a.kind = Access::fault;
        // The page is present but the rights refuse it, so P is set: a refused write from the user
        // context gives 7.
        a.error_code = PageFaultError::encode(true, write, user_);
        return a;
    }
    if (write && !c.t.dirty) {
        if (c.t.entry && !faults_.no_accessed_dirty) {
            // Read afresh, since the guest may have changed the entry after the walk; only A and D
            // are added to what it holds now.
            PageEntry entry;
            m.read_phys(*c.t.entry, &entry, sizeof entry);
            entry.set_dirty();
            entry.set_accessed();
            m.write_phys(*c.t.entry, &entry, sizeof entry);
        }
        // Set even when nothing is written back. Otherwise install() would make a read-only entry
        // and the retried write would fault again.
        c.t.dirty = true;
    }
    if (install)
        this->install(page, c);
    a.translation = c.t;
    return a;
}

// A cached translation wins over the tables, as it does in access(). Rights are not checked.
std::optional<uint32_t> ShadowMmu::peek(Machine &m, uint32_t vaddr) {
    auto it = cache_.find(vaddr >> X86_PAGE_SHIFT);
    if (it != cache_.end())
        return it->second.t.frame | (vaddr & (X86_PAGE_SIZE - 1));
    Access a = walk(m, vaddr, false);
    if (a.kind != Access::ok)
        return std::nullopt;
    return a.translation.frame | (vaddr & (X86_PAGE_SIZE - 1));
}

std::optional<uint32_t> ShadowMmu::in_force(uint32_t vaddr) {
    const uint32_t page = vaddr >> X86_PAGE_SHIFT;
    if (!installed_.count(page))
        return std::nullopt;
    const PageEntry entry = *shadow_entry(page);
    if (!entry.present())
        return std::nullopt;
    return entry.frame() | (vaddr & (X86_PAGE_SIZE - 1));
}

// False for a write to a page still clean in the cache, even if the guest permits it, because its
// shadow entry is read-only until that write goes through access().
bool ShadowMmu::allows(uint32_t vaddr, bool write) {
    const uint32_t page = vaddr >> X86_PAGE_SHIFT;
    if (!installed_.count(page))
        return false;
    const PageEntry entry = *shadow_entry(page);
    return entry.present() && (!write || entry.writable());
}

void ShadowMmu::install(uint32_t page, Cached &c) {
    // The directory entry grants everything and stays in place once made, so the page's own entry
    // alone decides the rights.
    PageEntry &table = shadow_directory_entries()[page / PAGING_ENTRIES];
    if (!table.present())
        table = PageEntry::make(
            hv_area_base + tables_offset + (page / PAGING_ENTRIES) * X86_PAGE_SIZE, true, true);
    *shadow_entry(page) = PageEntry::make(c.t.frame, c.t.writable && c.t.dirty, true);
    if (!c.installed)
        installed_.insert(page);
    c.installed = true;
}

// The entries go first and the flush comes last, or the engine could reload an old one in between.
// The installed flags in the cache are reset to keep them in step with installed_.
void ShadowMmu::clear_installed(Machine &m) {
    for (uint32_t page : installed_) {
        *shadow_entry(page) = {};
        auto it = cache_.find(page);
        if (it != cache_.end())
            it->second.installed = false;
    }
    installed_.clear();
    m.flush_tlb();
}

// Loading the directory already in use empties the cache too.
void ShadowMmu::set_directory(Machine &m, std::optional<uint32_t> directory) {
    directory_ = directory;
    if (faults_.no_directory_flush)
        return;
    clear_installed(m);
    cache_.clear();
}

void ShadowMmu::invalidate(Machine &m, uint32_t vaddr) {
    const uint32_t page = vaddr >> X86_PAGE_SHIFT;
    // Recorded even for a page that is not cached, so was_invalidated() answers for what the guest
    // asked.
    invalidated_.insert(page);
    auto it = cache_.find(page);
    if (it == cache_.end())
        return;
    if (it->second.installed) {
        *shadow_entry(page) = {};
        installed_.erase(page);
        if (!faults_.skip_invlpg)
            m.flush_tlb();
    }
    cache_.erase(it);
}

// Shadow entries are all user entries, so a supervisor page installed for one context would stay
// open to the other if they were kept.
void ShadowMmu::set_user_context(Machine &m, bool user) {
    if (user == user_)
        return;
    user_ = user;
    clear_installed(m);
}

} // namespace hvsim
