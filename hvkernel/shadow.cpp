// The shadow memory unit (shadow.h).
#include "shadow.h"

#include "console/console.h"
#include "end.h"
#include "guest_memory.h"
#include "hv/hv_rules.h"
#include "hvk.h"
#include "malloc/malloc_lmm.h"
#include "x86/x86.h"
#include "zero.h"

namespace {

constexpr uint32_t pte_present = 1, pte_writable = 2, pte_user = 4, pte_accessed = 0x20,
                   pte_dirty = 0x40, pte_frame = 0xFFFFF000u;
constexpr uint32_t sh_cached = 1u << 9, sh_guest_user = 1u << 10, sh_guest_writable = 1u << 11;
constexpr uint32_t sh_hw = pte_present | pte_writable | pte_user;
constexpr uint32_t guest_pdes = HVK_AREA >> 22; // 1008: the area's entries follow
constexpr uint32_t installed_cap = 8192;

struct state {
    uint32_t base, size, maxvaddr, bugs;
    uint32_t directory; // guest physical; valid when has_directory
    bool has_directory, user;
    uint32_t *pd; // the shadow directory (hvk_boot_directory)
    uint32_t *tables[guest_pdes];
    uint32_t installed[installed_cap], n_installed;
    uint32_t fills;
};
state s;

// The text of the last bad_table access (hvk_access::why).
char bad_table_why[160];

// One bit per guest page: invalidated at least once (the early-fault bug's trigger).
uint32_t invalidated_bits[(HVK_AREA >> 12) / 32];

uint32_t guest_word(uint32_t phys) {
    guest_memory_prepare_frame(phys);
    return *hvk_phys<volatile uint32_t>(s.base + phys);
}
void set_guest_word(uint32_t phys, uint32_t v) {
    guest_memory_prepare_frame(phys);
    *hvk_phys<volatile uint32_t>(s.base + phys) = v;
}

void invlpg(uint32_t vaddr) {
    __asm__ volatile("invlpg (%0)" : : "r"(vaddr) : "memory");
}
void flush_all() {
    x86_set_cr3(x86_get_cr3());
}

uint32_t error_code(bool present, bool write) {
    return (present ? pte_present : 0) | (write ? pte_writable : 0) | (s.user ? pte_user : 0);
}

uint32_t *entry_of(uint32_t page) {
    uint32_t pde = page >> 10;
    if (s.tables[pde] == nullptr) {
        auto *t = static_cast<uint32_t *>(_malloc_aligned(4096, 4096));
        if (t == nullptr)
            hvk_end_fault(hv_reason_internal_error,
                          "hvkernel: no memory left for a shadow page table (guestmem= leaves "
                          "too little of the machine's memory)");
        hvk_zero(t, 4096);
        s.tables[pde] = t;
        s.pd[pde] = hvk_phys_of(t) | pte_present | pte_writable | pte_user;
    }
    return &s.tables[pde][page & 0x3FF];
}

struct walk_result {
    hvk_access a;
    uint32_t frame = 0; // guest physical
    bool user = false, writable = false, dirty = false;
    uint32_t pte_at = 0;
    bool has_entry = false;
};

walk_result walk(uint32_t vaddr, bool set_accessed) {
    walk_result w;
    if (vaddr > s.maxvaddr) {
        w.a.kind = hvk_access::fault;
        return w;
    }
    if (!s.has_directory) {
        if (vaddr >= s.size) {
            w.a.kind = hvk_access::fault;
            return w;
        }
        w.frame = vaddr & pte_frame;
        w.user = w.writable = w.dirty = true;
        return w;
    }
    const uint32_t pde_at = s.directory + (vaddr >> 22) * 4;
    uint32_t pde = guest_word(pde_at);
    if (!(pde & pte_present)) {
        w.a.kind = hvk_access::fault;
        return w;
    }
    const uint32_t table = pde & pte_frame;
    if (uint64_t(table) + 4096 > s.size) {
        w.a.kind = hvk_access::bad_table;
        w.a.why = bad_table_why;
        hv_text t(bad_table_why, sizeof bad_table_why);
        hv_write_why_directory(t, vaddr >> 22, pde, table);
        return w;
    }
    const uint32_t pte_at = table + ((vaddr >> 12) & 0x3FF) * 4;
    uint32_t pte = guest_word(pte_at);
    if (!(pte & pte_present)) {
        w.a.kind = hvk_access::fault;
        return w;
    }
    uint64_t frame = pte & pte_frame;
    if (s.bugs & HVK_BUG_SHIFTED_FRAMES)
        frame += 4096;
    if (frame + 4096 > s.size) {
        w.a.kind = hvk_access::bad_table;
        w.a.why = bad_table_why;
        hv_text t(bad_table_why, sizeof bad_table_why);
        hv_write_why_table_entry(t, vaddr & pte_frame, pte, pte_at, uint32_t(frame));
        return w;
    }
    if (set_accessed && !(s.bugs & HVK_BUG_NO_ACCESSED_DIRTY)) {
        if (!(pde & pte_accessed))
            set_guest_word(pde_at, pde | pte_accessed);
        // A recursive directory may have made the two entries one.
        pte = guest_word(pte_at);
        if (!(pte & pte_accessed))
            set_guest_word(pte_at, pte | pte_accessed);
    }
    w.frame = uint32_t(frame);
    const uint32_t rights = s.bugs & HVK_BUG_IGNORE_DIRECTORY_RIGHTS ? pte : pde & pte;
    w.writable = (rights & pte_writable) != 0 || (s.bugs & HVK_BUG_READ_ONLY_WRITABLE);
    w.user = (rights & pte_user) != 0;
    w.dirty = (pte & pte_dirty) != 0;
    w.pte_at = pte_at;
    w.has_entry = true;
    return w;
}

void clear_installed() {
    for (uint32_t i = 0; i < s.n_installed; ++i)
        *entry_of(s.installed[i]) &= ~sh_hw;
    s.n_installed = 0;
    flush_all();
}

} // namespace

void shadow_init(uint32_t guest_base, uint32_t guest_size, uint32_t maxvaddr, uint32_t bugs) {
    s.base = guest_base;
    s.size = guest_size;
    s.maxvaddr = maxvaddr;
    s.bugs = bugs;
    s.pd = hvk_boot_directory;
    // The boot identity entry goes: below the area, only shadow entries remain.
    for (uint32_t i = 0; i < guest_pdes; ++i)
        s.pd[i] = 0;
    flush_all();
}

uint32_t shadow_directory_phys(void) {
    return hvk_phys_of(s.pd);
}

uint32_t shadow_fills(void) {
    return s.fills;
}

void shadow_set_directory(uint32_t directory) {
    s.directory = directory;
    s.has_directory = true;
    if (s.bugs & HVK_BUG_NO_DIRECTORY_FLUSH)
        return;
    for (uint32_t i = 0; i < guest_pdes; ++i)
        if (s.tables[i] != nullptr)
            hvk_zero(s.tables[i], 4096);
    s.n_installed = 0;
    flush_all();
}

void shadow_invalidate(uint32_t vaddr) {
    const uint32_t page = vaddr >> 12;
    invalidated_bits[page / 32] |= 1u << (page % 32);
    if (vaddr > s.maxvaddr || s.tables[page >> 10] == nullptr)
        return;
    // The installed list may keep the page; clearing an empty entry later is harmless.
    *entry_of(page) = 0;
    if (!(s.bugs & HVK_BUG_SKIP_INVLPG))
        invlpg(vaddr);
}

bool shadow_was_invalidated(uint32_t vaddr) {
    const uint32_t page = vaddr >> 12;
    return vaddr < HVK_AREA && (invalidated_bits[page / 32] & (1u << (page % 32))) != 0;
}

void shadow_set_user_context(bool user) {
    if (user == s.user)
        return;
    s.user = user;
    clear_installed();
}

hvk_access shadow_access(uint32_t vaddr, bool write, bool install) {
    hvk_access a;
    if (vaddr > s.maxvaddr) {
        a.kind = hvk_access::fault;
        a.error_code = error_code(false, write);
        return a;
    }
    const uint32_t page = vaddr >> 12;
    uint32_t *e = entry_of(page);
    if (!(*e & sh_cached)) {
        walk_result w = walk(vaddr, true);
        if (w.a.kind == hvk_access::fault)
            w.a.error_code = error_code(false, write);
        if (w.a.kind != hvk_access::ok)
            return w.a;
        ++s.fills;
        guest_memory_prepare_frame(w.frame);
        *e = (s.base + w.frame) | sh_cached | (w.user ? sh_guest_user : 0) |
             (w.writable ? sh_guest_writable : 0) | (w.dirty ? pte_dirty : 0);
    }
    const bool reachable = (*e & sh_guest_user) || !s.user || (s.bugs & HVK_BUG_NO_USER_CHECK);
    if (!reachable || (write && !(*e & sh_guest_writable))) {
        a.kind = hvk_access::fault;
        a.error_code = error_code(true, write);
        return a;
    }
    if (write && !(*e & pte_dirty)) {
        // The guest's entry learns it was written to, as the processor would tell it.
        if (s.has_directory && !(s.bugs & HVK_BUG_NO_ACCESSED_DIRTY)) {
            walk_result w = walk(vaddr, false);
            if (w.a.kind == hvk_access::ok && w.has_entry)
                set_guest_word(w.pte_at, guest_word(w.pte_at) | pte_dirty | pte_accessed);
        }
        *e |= pte_dirty;
    }
    if (install) {
        if (!(*e & pte_present)) {
            if (s.n_installed >= installed_cap)
                clear_installed();
            s.installed[s.n_installed++] = page;
        }
        *e = (*e & ~sh_hw) | pte_present | pte_user |
             ((*e & sh_guest_writable) && (*e & pte_dirty) ? pte_writable : 0);
        invlpg(vaddr);
    }
    a.host_frame = *e & pte_frame;
    return a;
}

bool shadow_allows(uint32_t vaddr, bool write) {
    if (vaddr > s.maxvaddr || s.tables[vaddr >> 22] == nullptr)
        return false;
    const uint32_t e = s.tables[vaddr >> 22][(vaddr >> 12) & 0x3FF];
    return (e & pte_present) && (!write || (e & pte_writable));
}

bool shadow_peek(uint32_t vaddr, uint32_t *host) {
    if (vaddr > s.maxvaddr)
        return false;
    if (s.tables[vaddr >> 22] != nullptr) {
        const uint32_t e = s.tables[vaddr >> 22][(vaddr >> 12) & 0x3FF];
        if (e & sh_cached) {
            *host = (e & pte_frame) | (vaddr & 0xFFF);
            return true;
        }
    }
    walk_result w = walk(vaddr, false);
    if (w.a.kind != hvk_access::ok)
        return false;
    guest_memory_prepare_frame(w.frame);
    *host = s.base + w.frame + (vaddr & 0xFFF);
    return true;
}
