// The memory unit: guest table walk, the translation cache, shadow entries and aliases.
#include "hvsim/shadow_mmu.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

#include "hvsim/x86_records.h"

namespace hvsim {

namespace {

// The hypervisor's area, Hypervisor::hv_area_base up:
//   +0x000000  descriptor table (null, flat code, flat data; DPL 3, accessed preset so
//              that segment loads never write to it)
//   +0x001000  shadow page directory (CR3)
//   +0x002000  the shadow table that maps the descriptor table, supervisor and read-only
//   +0x400000  shadow table i at +i*4 KiB, for guest directory entries 0..1007
constexpr uint64_t area_size = 8u << 20;
constexpr uint32_t gdt_offset = 0x000000, directory_offset = 0x001000, area_table_offset = 0x002000,
                   tables_offset = 0x400000;
constexpr uint32_t guest_tables = Hypervisor::hv_area_base >> 22;
static_assert(tables_offset + guest_tables * 4096 <= area_size);

// Aliases kept around after their shadow entry went (so that the machine's own reads of
// the guest's space still find the page) before the reservation is reset in one call, and
// shadow entries in place before all are dropped, as a full TLB evicts. Both keep the host
// mappings well below vm.max_map_count.
constexpr size_t alias_cap = 16384, installed_cap = 8192;

uint32_t error_code(bool present, bool write, bool user) {
    return (present ? pte::present : 0) | (write ? pte::writable : 0) | (user ? pte::user : 0);
}

} // namespace

ShadowMmu::ShadowMmu(const std::set<HvBug> &bugs, uint32_t maxvaddr)
    : bugs_(bugs), maxvaddr_(maxvaddr) {}

ShadowMmu::~ShadowMmu() {
    if (reservation_)
        munmap(reservation_, guest_space_);
    if (hv_area_)
        munmap(hv_area_, area_size);
}

uint32_t ShadowMmu::gdt_base() const {
    return Hypervisor::hv_area_base + gdt_offset;
}

void ShadowMmu::map(Machine &m) {
    ram_fd_ = m.ram_fd();
    ram_size_ = m.ram_size();
    guest_space_ = Hypervisor::hv_area_base;
    void *res = mmap(nullptr, guest_space_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    void *area =
        mmap(nullptr, area_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (res == MAP_FAILED || area == MAP_FAILED)
        throw LoadError("cannot reserve host memory for the guest's address space");
    reservation_ = static_cast<uint8_t *>(res);
    hv_area_ = static_cast<uint8_t *>(area);
    // The boot view: guest RAM at its own addresses.
    if (mmap(reservation_, ram_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, ram_fd_, 0) ==
        MAP_FAILED)
        throw LoadError("cannot map guest memory into the guest's address space");
    identity_aliases_ = true;
    // The rest of the 4 GiB is one region too: an access outside every region fails before
    // the page walk (no exact fault), so none may remain. The shadow directory maps none of
    // it, and the engine's memory behind it is never touched.
    const uint64_t rest = Hypervisor::hv_area_base + area_size;
    if (uc_mem_map_ptr(m.uc(), 0, guest_space_, UC_PROT_ALL, reservation_) != UC_ERR_OK ||
        uc_mem_map_ptr(m.uc(), Hypervisor::hv_area_base, area_size, UC_PROT_ALL, hv_area_) !=
            UC_ERR_OK ||
        uc_mem_map(m.uc(), rest, (1ull << 32) - rest, UC_PROT_ALL) != UC_ERR_OK)
        throw LoadError("cannot map the guest's address space into the engine");

    auto *gdt = reinterpret_cast<uint64_t *>(hv_area_ + gdt_offset);
    gdt[Hypervisor::code_selector >> 3] = x86::encode_descriptor(0, 0xFFFFF, 0xFB, 0xC);
    gdt[Hypervisor::data_selector >> 3] = x86::encode_descriptor(0, 0xFFFFF, 0xF3, 0xC);
    auto *directory = reinterpret_cast<uint32_t *>(hv_area_ + directory_offset);
    auto *area_table = reinterpret_cast<uint32_t *>(hv_area_ + area_table_offset);
    directory[guest_tables] =
        (Hypervisor::hv_area_base + area_table_offset) | pte::present | pte::writable;
    area_table[0] = gdt_base() | pte::present;
}

uint32_t ShadowMmu::shadow_directory() const {
    return Hypervisor::hv_area_base + directory_offset;
}

uint32_t *ShadowMmu::shadow_entry(uint32_t page) {
    auto *table = reinterpret_cast<uint32_t *>(hv_area_ + tables_offset + (page >> 10) * 4096);
    return &table[page & 0x3FF];
}

bool ShadowMmu::reachable(const Translation &t) const {
    return t.user || !user_ || bugs_.count(HvBug::no_user_check);
}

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
        a.translation = {vaddr & pte::frame_mask, true, true, true, std::nullopt};
        return a;
    }
    const uint32_t pde_at = *directory_ + pte::directory_index(vaddr) * 4;
    uint32_t pde = 0, pte_value = 0;
    m.read_phys(pde_at, &pde, 4);
    if (!(pde & pte::present))
        return not_present();
    const uint32_t table = pde & pte::frame_mask;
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
    a.translation.writable = (pde & pte_value & pte::writable) != 0;
    a.translation.user = (pde & pte_value & pte::user) != 0;
    a.translation.dirty = (pte_value & pte::dirty) != 0;
    a.translation.entry = pte_at;
    return a;
}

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
            m.read_phys(*c.t.entry, &value, 4);
            value |= pte::dirty | pte::accessed;
            m.write_phys(*c.t.entry, &value, 4);
        }
        c.t.dirty = true;
    }
    if (install && !this->install(m, page, c, &a.why))
        a.kind = Access::host_error;
    a.translation = c.t;
    return a;
}

std::optional<uint32_t> ShadowMmu::peek(Machine &m, uint32_t vaddr) {
    auto it = cache_.find(vaddr >> 12);
    if (it != cache_.end())
        return it->second.t.frame | (vaddr & 0xFFF);
    Access a = walk(m, vaddr, false);
    if (a.kind != Access::ok)
        return std::nullopt;
    return a.translation.frame | (vaddr & 0xFFF);
}

bool ShadowMmu::allows(uint32_t vaddr, bool write) {
    const uint32_t page = vaddr >> 12;
    if (!installed_.count(page))
        return false;
    const uint32_t entry = *shadow_entry(page);
    return (entry & pte::present) && (!write || (entry & pte::writable));
}

std::optional<uint32_t> ShadowMmu::alias_of(uint32_t page) const {
    auto it = aliases_.find(page);
    if (it != aliases_.end())
        return it->second;
    if (identity_aliases_ && uint64_t(page) * 4096 < ram_size_)
        return page;
    return std::nullopt;
}

bool ShadowMmu::install(Machine &m, uint32_t page, Cached &c, std::string *why) {
    if (!c.installed && installed_.size() >= installed_cap)
        clear_installed(m);
    const uint32_t vaddr = page << 12;
    const uint32_t frame = c.t.frame >> 12;
    const auto before = alias_of(page);
    if (before != frame) {
        if (mmap(reservation_ + vaddr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                 ram_fd_, uint64_t(frame) * 4096) == MAP_FAILED) {
            *why =
                fmt::format("the host refused to map frame 0x{:08x} at 0x{:08x}", c.t.frame, vaddr);
            return false;
        }
        aliases_[page] = frame;
    }
    uint32_t *table = reinterpret_cast<uint32_t *>(hv_area_ + directory_offset);
    if (!table[page >> 10])
        table[page >> 10] = (Hypervisor::hv_area_base + tables_offset + (page >> 10) * 4096) |
                            pte::present | pte::writable | pte::user;
    *shadow_entry(page) =
        vaddr | pte::present | pte::user | (c.t.writable && c.t.dirty ? pte::writable : 0);
    if (!c.installed)
        installed_.insert(page);
    c.installed = true;
    // Code translated from the frame that was here before must go; the entry is present
    // now, so the walk that remove_cache makes does not fault.
    if (before ? *before != frame : aliases_forgotten_) {
        uc_ctl_remove_cache(m.uc(), vaddr, uint64_t(vaddr) + 4096);
        m.reset_exception_state();
    }
    return true;
}

void ShadowMmu::clear_installed(Machine &m) {
    for (uint32_t page : installed_) {
        *shadow_entry(page) = 0;
        auto it = cache_.find(page);
        if (it != cache_.end())
            it->second.installed = false;
    }
    installed_.clear();
    if (aliases_.size() > alias_cap) {
        mmap(reservation_, guest_space_, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        aliases_.clear();
        identity_aliases_ = false;
        aliases_forgotten_ = true;
    }
    m.flush_tlb();
}

void ShadowMmu::set_directory(Machine &m, std::optional<uint32_t> directory) {
    directory_ = directory;
    clear_installed(m);
    cache_.clear();
}

void ShadowMmu::invalidate(Machine &m, uint32_t vaddr) {
    const uint32_t page = vaddr >> 12;
    invalidated_.insert(page);
    auto it = cache_.find(page);
    if (it == cache_.end())
        return;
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
    clear_installed(m);
}

} // namespace hvsim
