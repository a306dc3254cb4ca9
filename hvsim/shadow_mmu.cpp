// The memory unit: guest table walk, the translation cache and the shadow entries.
#include "hvsim/shadow_mmu.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include "hvsim/x86_records.h"

namespace hvsim {

namespace {

// The hypervisor's area, Hypervisor::hv_area_base up (engine addresses, also its virtual
// addresses):
//   +0x000000  descriptor table (null, flat code, flat data; DPL 3, accessed preset so
//              that segment loads never write to it)
//   +0x001000  shadow page directory (CR3)
//   +0x002000  the shadow table that maps the descriptor table, supervisor and read-only
//   +0x400000  shadow table i at +i*4 KiB, for guest directory entries 0..1007
constexpr uint64_t area_size = 8u << 20;
constexpr uint32_t gdt_offset = 0x000000, directory_offset = 0x001000, area_table_offset = 0x002000,
                   tables_offset = 0x400000;
constexpr uint32_t guest_tables = Hypervisor::hv_area_base >> 22;
// With the 1008 guest tables of the layout above, the last one ends at 0x7F0000, inside the
// 0x800000 bytes.
static_assert(tables_offset + guest_tables * 4096 <= area_size);

// The x86 page-fault error code has its present, write and user bits where a table entry has them,
// so the entry flags serve for both: a user write to a present page gives 7.
uint32_t error_code(bool present, bool write, bool user) {
    return (present ? pte::present : 0) | (write ? pte::writable : 0) | (user ? pte::user : 0);
}

} // namespace

ShadowMmu::ShadowMmu(const std::set<HvBug> &bugs, uint32_t maxvaddr)
    : bugs_(bugs), maxvaddr_(maxvaddr) {}

// The engine uses this memory in place, so it must not run the guest after this.
ShadowMmu::~ShadowMmu() {
    if (hv_area_)
        munmap(hv_area_, area_size);
}

uint32_t ShadowMmu::gdt_base() const {
    return Hypervisor::hv_area_base + gdt_offset;
}

void ShadowMmu::map(Machine &m) {
    ram_size_ = m.ram_size();
    void *area =
        mmap(nullptr, area_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        throw InputError("cannot reserve host memory for the hypervisor's area");
    // Stored before the engine calls below, so that the destructor frees the area if one of them
    // fails and throws.
    hv_area_ = static_cast<uint8_t *>(area);
    // Nothing else is mapped: every virtual address the shadow tables leave out faults in the
    // walk, before the engine looks for a region.
    if (uc_mem_map_ptr(m.uc(), 0, ram_size_, UC_PROT_ALL, m.ram()) != UC_ERR_OK ||
        uc_mem_map_ptr(m.uc(), Hypervisor::hv_area_base, area_size, UC_PROT_ALL, hv_area_) !=
            UC_ERR_OK)
        throw InputError("cannot map guest memory and the hypervisor's area into the engine");

    auto *gdt = reinterpret_cast<uint64_t *>(hv_area_ + gdt_offset);
    // Shifting a selector right by 3 drops its privilege and table bits and leaves the index.
    // Entry 0 stays the null descriptor because anonymous mappings start zeroed, as do all shadow
    // entries.
    gdt[Hypervisor::code_selector >> 3] = x86::encode_descriptor(0, 0xFFFFF, 0xFB, 0xC);
    gdt[Hypervisor::data_selector >> 3] = x86::encode_descriptor(0, 0xFFFFF, 0xF3, 0xC);
    auto *directory = reinterpret_cast<uint32_t *>(hv_area_ + directory_offset);
    auto *area_table = reinterpret_cast<uint32_t *>(hv_area_ + area_table_offset);
    directory[guest_tables] =
        (Hypervisor::hv_area_base + area_table_offset) | pte::present | pte::writable;
    // Neither level has the user flag and this one lacks writable, which makes the page supervisor
    // and read-only. No other page of the area gets an address here, so the shadow tables stay out
    // of the guest's reach.
    area_table[0] = gdt_base() | pte::present;
}

uint32_t ShadowMmu::shadow_directory() const {
    return Hypervisor::hv_area_base + directory_offset;
}

// Page 0x12345 is entry 0x345 of table 0x48. An installed page must lie below hv_area_base, whose
// directory slot holds the area's own table.
uint32_t *ShadowMmu::shadow_entry(uint32_t page) {
    auto *table = reinterpret_cast<uint32_t *>(hv_area_ + tables_offset + (page >> 10) * 4096);
    return &table[page & 0x3FF];
}

bool ShadowMmu::reachable(const Translation &t) const {
    return t.user || !user_ || bugs_.count(HvBug::no_user_check);
}

// Walks the guest's two-level tables without judging permissions; access does that and fills in
// the error code. The accessed flags are written only once both entries have passed the checks,
// and not at all when set_accessed is false.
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
        // Without a directory, addresses map to themselves with full rights. Dirty starts true and
        // there is no entry, so a write has no guest table to update.
        a.translation = {vaddr & pte::frame_mask, true, true, true, std::nullopt};
        return a;
    }
    const uint32_t pde_at = *directory_ + pte::directory_index(vaddr) * 4;
    uint32_t pde = 0, pte_value = 0;
    m.read_phys(pde_at, &pde, 4);
    if (!(pde & pte::present))
        return not_present();
    const uint32_t table = pde & pte::frame_mask;
    // Summed in 64 bits: a table at 0xFFFFF000 would otherwise wrap to 0 and pass.
    if (uint64_t(table) + 4096 > ram_size_) {
        a.kind = Access::bad_table;
        a.why = fmt::format("directory entry {} (0x{:08x}) names a page table at 0x{:08x} "
                            "outside guest memory",
                            pte::directory_index(vaddr), pde, table);
        return a;
    }
    const uint32_t pte_at = table + pte::table_index(vaddr) * 4;
    m.read_phys(pte_at, &pte_value, 4);
    if (!(pte_value & pte::present))
        return not_present();
    uint64_t frame = pte_value & pte::frame_mask;
    if (bugs_.count(HvBug::shifted_frames))
        frame += 4096;
    if (frame + 4096 > ram_size_) {
        a.kind = Access::bad_table;
        a.why = fmt::format("the table entry for 0x{:08x} (0x{:08x} at 0x{:08x}) names frame "
                            "0x{:08x} outside guest memory",
                            vaddr & pte::frame_mask, pte_value, pte_at, frame);
        return a;
    }
    if (set_accessed) {
        if (!(pde & pte::accessed)) {
            pde |= pte::accessed;
            m.write_phys(pde_at, &pde, 4);
        }
        // A recursive directory may have made the two entries one.
        m.read_phys(pte_at, &pte_value, 4);
        if (!(pte_value & pte::accessed)) {
            pte_value |= pte::accessed;
            m.write_phys(pte_at, &pte_value, 4);
        }
    }
    a.translation.frame = uint32_t(frame);
    // A right holds only when both levels grant it, whereas dirty below comes from the table entry
    // alone.
    a.translation.writable = (pde & pte_value & pte::writable) != 0;
    a.translation.user = (pde & pte_value & pte::user) != 0;
    a.translation.dirty = (pte_value & pte::dirty) != 0;
    a.translation.entry = pte_at;
    return a;
}

// Serves an access from the cache, walking only on a miss. A cached translation outlives guest
// edits to its tables until invalidate or set_directory drops it, as in a hardware TLB.
Access ShadowMmu::access(Machine &m, uint32_t vaddr, bool write, bool install) {
    const uint32_t page = vaddr >> 12;
    auto it = cache_.find(page);
    if (it == cache_.end()) {
        Access a = walk(m, vaddr, true);
        if (a.kind == Access::fault)
            a.error_code = error_code(false, write, user_);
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
        a.error_code = error_code(true, write, user_);
        return a;
    }
    if (write && !c.t.dirty) {
        if (c.t.entry) {
            uint32_t value = 0;
            // Read afresh, since the guest may have changed the entry after it was cached; writing
            // back an old copy would undo that.
            m.read_phys(*c.t.entry, &value, 4);
            value |= pte::dirty | pte::accessed;
            m.write_phys(*c.t.entry, &value, 4);
        }
        c.t.dirty = true;
    }
    // Comes after the dirty update, because install grants write access only to dirty pages.
    if (install)
        this->install(page, c);
    a.translation = c.t;
    return a;
}

// Translates without checking rights, filling the cache or touching guest flags. A cached
// translation wins over the current tables, as it does for a real access.
std::optional<uint32_t> ShadowMmu::peek(Machine &m, uint32_t vaddr) {
    auto it = cache_.find(vaddr >> 12);
    if (it != cache_.end())
        return it->second.t.frame | (vaddr & 0xFFF);
    Access a = walk(m, vaddr, false);
    if (a.kind != Access::ok)
        return std::nullopt;
    return a.translation.frame | (vaddr & 0xFFF);
}

// Answers from the shadow entry alone, so a write to a writable but still clean page gives false
// until access has marked it dirty.
bool ShadowMmu::allows(uint32_t vaddr, bool write) {
    const uint32_t page = vaddr >> 12;
    if (!installed_.count(page))
        return false;
    const uint32_t entry = *shadow_entry(page);
    return (entry & pte::present) && (!write || (entry & pte::writable));
}

// The caller has already checked the rights for the current context, so even a supervisor page
// gets the user flag here. A clean page goes in read-only, which makes its first write fault and
// lets access set the guest's dirty flag.
void ShadowMmu::install(uint32_t page, Cached &c) {
    uint32_t *directory = reinterpret_cast<uint32_t *>(hv_area_ + directory_offset);
    // The directory entry grants everything and leaves the limits to the table entry; once made,
    // it stays.
    if (!directory[page >> 10])
        directory[page >> 10] = (Hypervisor::hv_area_base + tables_offset + (page >> 10) * 4096) |
                                pte::present | pte::writable | pte::user;
    *shadow_entry(page) =
        c.t.frame | pte::present | pte::user | (c.t.writable && c.t.dirty ? pte::writable : 0);
    if (!c.installed)
        installed_.insert(page);
    c.installed = true;
}

// Empties the shadow entries but keeps the cached translations, so a later access can install them
// again without a walk. The flush is needed because the engine may still hold the old entries.
void ShadowMmu::clear_installed(Machine &m) {
    for (uint32_t page : installed_) {
        *shadow_entry(page) = 0;
        auto it = cache_.find(page);
        if (it != cache_.end())
            it->second.installed = false;
    }
    installed_.clear();
    m.flush_tlb();
}

// Drops everything even when the directory is unchanged, so setting the same one again makes guest
// table edits visible.
void ShadowMmu::set_directory(Machine &m, std::optional<uint32_t> directory) {
    directory_ = directory;
    clear_installed(m);
    cache_.clear();
}

void ShadowMmu::invalidate(Machine &m, uint32_t vaddr) {
    const uint32_t page = vaddr >> 12;
    // Recorded even when the page was not cached.
    invalidated_.insert(page);
    auto it = cache_.find(page);
    if (it == cache_.end())
        return;
    // The flush is skipped for a page with no shadow entry in place. The erase comes last because
    // it ends the life of the iterator used here.
    if (it->second.installed) {
        *shadow_entry(page) = 0;
        installed_.erase(page);
        m.flush_tlb();
    }
    cache_.erase(it);
}

void ShadowMmu::set_user_context(Machine &m, bool user) {
    if (user == user_)
        return;
    user_ = user;
    // Installed entries reflect the old context's check: a supervisor page left in place would
    // stay open to user code. Cached translations carry their own user flag and remain valid.
    clear_installed(m);
}

} // namespace hvsim
