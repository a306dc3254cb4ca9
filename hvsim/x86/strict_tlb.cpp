/*
 * Answers TLB misses from a table of earlier translations and walks the guest's page tables just
 * for a page and privilege class not held there. fill looks in record_ first, and stores what walk
 * returns on a miss. Nothing compares the controls passed in with those an entry was made under,
 * so the caller must report INVLPG, CR3 loads and paging-control changes through the matching
 * methods.
 */
#include "hvsim/x86/strict_tlb.h"

#include "hvsim/x86/page_entry.h"

namespace hvsim {

namespace {
constexpr uint32_t large_bit = PDE_LARGE, global_bit = PTE_GLOBAL;
} // namespace

std::optional<StrictTlb::Entry> StrictTlb::walk(const Miss &m, const PagingControls &c,
                                                TableMemory &mem, uint32_t &error_code) {
    using x86::PageEntry;
    const bool write = m.kind == Kind::write;
    // Starts as a not-present fault; P is added below once both levels are present but refuse the
    // access. Both kinds of fault leave before any table write, so a refused access sets no
    // accessed or dirty bit.
    error_code = x86::PageFaultError::encode(false, write, m.user);
    if (!(c.cr0 & PagingControls::cr0_pg))
        return Entry{m.vaddr & PageEntry::frame_mask, 0, true, true, false};
    const uint32_t pde_at = (c.cr3 & PageEntry::frame_mask) + 4 * x86::directory_index(m.vaddr);
    auto pde_raw = mem.read32(pde_at);
    if (!pde_raw || !(*pde_raw & PageEntry::present_bit))
        return std::nullopt;
    PageEntry pde{*pde_raw};
    const bool large = (pde.raw & large_bit) && (c.cr4 & PagingControls::cr4_pse);
    uint32_t at = pde_at;
    PageEntry leaf = pde;
    if (!large) {
        at = pde.frame() + 4 * x86::table_index(m.vaddr);
        auto pte_raw = mem.read32(at);
        if (!pte_raw || !(*pte_raw & PageEntry::present_bit))
            return std::nullopt;
        leaf = PageEntry{*pte_raw};
    }
    const bool user_ok = pde.user() && leaf.user();
    const bool may_write = pde.writable() && leaf.writable();
    // With CR0.WP clear a supervisor write passes a read-only page, so the same tables can give
    // the two classes different answers. That is why the class is part of the key.
    const bool writable = m.user ? may_write : (may_write || !(c.cr0 & PagingControls::cr0_wp));
    if ((m.user && !user_ok) || (write && !writable)) {
        error_code |= x86::PageFaultError::present_bit;
        return std::nullopt;
    }
    // Accessed in both levels, dirty in the leaf on a write, as the processor sets them.
    if (!pde.accessed()) {
        pde.set_accessed();
        mem.write32(pde_at, pde.raw);
        // Without this copy, the dirty update below would write the large entry back with its
        // accessed bit clear.
        if (large)
            leaf = pde;
    }
    if (!large && !leaf.accessed()) {
        leaf.set_accessed();
        mem.write32(at, leaf.raw);
    }
    if (write && !leaf.dirty()) {
        leaf.set_dirty();
        mem.write32(at, leaf.raw);
    }
    Entry e;
    // A large entry supplies bits 31-22 and the address bits 21-12: entry 0x00C000E3 with address
    // 0x66812345 gives frame 0x00C12000.
    e.frame = large ? ((leaf.raw & 0xFFC00000u) | (m.vaddr & 0x003FF000u)) : leaf.frame();
    e.pte_at = at;
    e.writable = writable;
    e.dirty = leaf.dirty();
    e.global = (leaf.raw & global_bit) && (c.cr4 & PagingControls::cr4_pge);
    e.large = large;
    return e;
}

StrictTlb::Answer StrictTlb::fill(const Miss &m, const PagingControls &c, TableMemory &mem) {
    const bool write = m.kind == Kind::write;
    Answer a;
    auto it = record_.find(key(m.vaddr, m.user));
    if (it != record_.end()) {
        Entry &e = it->second;
        if (write && !e.writable) {
            a.error_code = x86::PageFaultError::encode(true, true, m.user);
            // This erases the element `e` refers to, so `e` must not be used afterwards. Both
            // classes go, and a retry walks the tables again.
            invalidate_page(m.vaddr);
            return a;
        }
        if (write && !e.dirty && e.pte_at) {
            // The first write through a clean translation sets D where the walk found it.
            if (auto raw = mem.read32(e.pte_at))
                mem.write32(e.pte_at, *raw | x86::PageEntry::dirty_bit);
            e.dirty = true;
        }
        a.frame = e.frame;
        // A writable but clean page is handed out read-only, so the engine asks again at the first
        // write and D can be set then.
        a.writable = e.writable && e.dirty;
        return a;
    }
    auto e = walk(m, c, mem, a.error_code);
    if (!e)
        return a;
    record_[key(m.vaddr, m.user)] = *e;
    if (e->large)
        ++large_[m.vaddr >> 22];
    a.frame = e->frame;
    a.writable = e->writable && e->dirty;
    return a;
}

bool StrictTlb::invalidate_page(uint32_t vaddr) {
    record_.erase(key(vaddr, false));
    record_.erase(key(vaddr, true));
    auto region = large_.find(vaddr >> 22);
    if (region == large_.end())
        return false;
    // One INVLPG drops a 4 MiB page whole, whichever of its 4 KiB parts were used.
    bool dropped = false;
    const uint32_t first = vaddr & 0xFFC00000u;
    for (uint32_t p = 0; p < 1024; ++p)
        for (bool user : {false, true}) {
            auto it = record_.find(key(first + (p << 12), user));
            // Entries made from 4 KiB pages in the same region stay, since INVLPG does not name
            // them.
            if (it != record_.end() && it->second.large) {
                record_.erase(it);
                dropped = true;
            }
        }
    large_.erase(region);
    return dropped;
}

std::optional<uint32_t> StrictTlb::held(uint32_t vaddr, bool user) const {
    auto it = record_.find(key(vaddr, user));
    if (it == record_.end())
        return std::nullopt;
    return it->second.frame;
}

void StrictTlb::load_cr3(const PagingControls &c) {
    if (!(c.cr4 & PagingControls::cr4_pge)) {
        paging_changed();
        return;
    }
    std::erase_if(record_, [](const auto &kv) { return !kv.second.global; });
    large_.clear();
    // Recounts the surviving large translations. The key is the page number shifted left by one
    // plus the class, so shifting right by 11 leaves the 4 MiB region: 0xCD025 (address
    // 0x66812345, user) gives 0x19A.
    for (const auto &[k, e] : record_)
        if (e.large)
            ++large_[uint32_t(k >> 11)];
}

void StrictTlb::paging_changed() {
    // Recorded entries have WP, PSE and PGE folded into their writable, large and global fields,
    // so none can be kept when those change.
    record_.clear();
    large_.clear();
}

bool StrictTlb::changes_paging(const PagingControls &before, const PagingControls &after) {
    constexpr uint32_t cr0_bits = PagingControls::cr0_pg | PagingControls::cr0_wp,
                       cr4_bits = PagingControls::cr4_pse | PagingControls::cr4_pge;
    return ((before.cr0 ^ after.cr0) & cr0_bits) || ((before.cr4 ^ after.cr4) & cr4_bits);
}

} // namespace hvsim
