// The shadow memory unit (shadow.h).
#include "shadow.h"

#include "console/console.h"
#include "guest_memory.h"
#include "hv/hv_rules.h"
#include "hvk.h"
#include "malloc/malloc_lmm.h"
#include "verdict.h"
#include "x86/paging.h"
#include "x86/x86.h"
#include "zero.h"

namespace {

// The bits the processor ignores in a shadow entry, and what this unit keeps in them.
constexpr uint32_t sh_cached = 1u << 9, sh_guest_user = 1u << 10, sh_guest_writable = 1u << 11;
// The bits that let the processor use an entry. Clearing them withdraws the page from the hardware
// while the cached translation stays in the other bits.
constexpr uint32_t sh_hw = PTE_PRESENT | PTE_WRITABLE | PTE_USER;
constexpr uint32_t guest_pdes = HVK_GUEST_PDES; // the area's entries follow
// When the list is full, shadow_access withdraws every installed page and starts it afresh.
constexpr uint32_t installed_cap = 8192;
constexpr uint32_t table_bytes = PAGING_ENTRIES * sizeof(uint32_t);

// Guest-physical address p lies at host-physical base + p, for p below size. The installed list
// holds the page numbers of entries made present, and may name a page twice after an invalidation.
struct state {
    uint32_t base, size, maxvaddr, bugs;
    uint32_t directory; // guest physical; valid when has_directory
    bool has_directory, user;
    uint32_t *pd; // the shadow directory (hvk_boot_directory)
    uint32_t *tables[guest_pdes];
    uint32_t installed[installed_cap], n_installed;
};
state s;

bool bug(hv_bug b) {
    return (s.bugs & hvk_bug_bit(b)) != 0;
}

// The text of the last bad_table access (hvk_access::why).
char bad_table_why[160];

// One bit per guest page: invalidated at least once (the early-fault bug's trigger).
uint32_t invalidated_bits[(HVK_AREA >> X86_PAGE_SHIFT) / 32];

// Takes a guest-physical address inside the block, which the callers check. Preparing the frame
// first makes a table the guest never wrote read as zero, that is, as not-present entries.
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
// Reloading CR3 drops the processor's cached non-global translations.
void flush_all() {
    x86_set_cr3(x86_get_cr3());
}

// The user bit comes from the context, not from the processor: both contexts run at ring 3, so the
// hardware's own code would say user for either.
uint32_t error_code(bool present, bool write) {
    return pf_error_encode(present, write, s.user);
}

// Takes a page number, not an address, and makes the table on first use: page 0xC03 is entry 3 of
// table 3. The directory entry grants every right, leaving the decision to the page entry. Callers
// check the address against maxvaddr first.
uint32_t *entry_of(uint32_t page) {
    uint32_t pde = page / PAGING_ENTRIES;
    if (s.tables[pde] == nullptr) {
        auto *t = static_cast<uint32_t *>(_malloc_aligned(X86_PAGE_SIZE, table_bytes));
        if (t == nullptr)
            hvk_end_fault(hv_reason_internal_error,
                          "hvkernel: no memory left for a shadow page table (guestmem= leaves "
                          "too little of the machine's memory)");
        hvk_zero(t, table_bytes);
        s.tables[pde] = t;
        s.pd[pde] = hvk_phys_of(t) | PTE_PRESENT | PTE_WRITABLE | PTE_USER;
    }
    return &s.tables[pde][page % PAGING_ENTRIES];
}

struct walk_result {
    hvk_access a;
    uint32_t frame = 0; // guest physical
    bool user = false, writable = false, dirty = false;
    uint32_t pte_at = 0;
    bool has_entry = false;
};

// Translates from the guest's tables alone, without consulting the shadow. A fault comes back
// without its error code, which shadow_access adds. Accessed bits are set only after both levels
// have passed, so a failed walk changes no entry.
walk_result walk(uint32_t vaddr, bool set_accessed) {
    walk_result w;
    if (vaddr > s.maxvaddr) {
        w.a.kind = hvk_access::fault;
        return w;
    }
    // Until a directory is set, virtual equals guest-physical up to the block's size.
    if (!s.has_directory) {
        if (vaddr >= s.size) {
            w.a.kind = hvk_access::fault;
            return w;
        }
        w.frame = vaddr & PTE_FRAME_MASK;
        // Counting the page as dirty lets it be installed writable at once; there is no guest
        // entry to mark.
        w.user = w.writable = w.dirty = true;
        return w;
    }
    const uint32_t pde_at = s.directory + paging_directory_index(vaddr) * 4;
    uint32_t pde = guest_word(pde_at);
    if (!(pde & PTE_PRESENT)) {
        w.a.kind = hvk_access::fault;
        return w;
    }
    const uint32_t table = pde & PTE_FRAME_MASK;
    // In 64 bits, because a table at 0xFFFFF000 plus a page would wrap to 0 and pass.
    if (uint64_t(table) + X86_PAGE_SIZE > s.size) {
        w.a.kind = hvk_access::bad_table;
        w.a.why = bad_table_why;
        hv_text t(bad_table_why, sizeof bad_table_why);
        hv_write_why_directory(t, paging_directory_index(vaddr), pde, table);
        return w;
    }
    const uint32_t pte_at = table + paging_table_index(vaddr) * 4;
    uint32_t pte = guest_word(pte_at);
    if (!(pte & PTE_PRESENT)) {
        w.a.kind = hvk_access::fault;
        return w;
    }
    uint64_t frame = pte & PTE_FRAME_MASK;
    if (bug(hv_bug::shifted_frames))
        frame += X86_PAGE_SIZE;
    if (frame + X86_PAGE_SIZE > s.size) {
        w.a.kind = hvk_access::bad_table;
        w.a.why = bad_table_why;
        hv_text t(bad_table_why, sizeof bad_table_why);
        hv_write_why_table_entry(t, vaddr & PTE_FRAME_MASK, pte, pte_at, uint32_t(frame));
        return w;
    }
    if (set_accessed && !bug(hv_bug::no_accessed_dirty)) {
        if (!(pde & PTE_ACCESSED))
            set_guest_word(pde_at, pde | PTE_ACCESSED);
        // A recursive directory may have made the two entries one.
        pte = guest_word(pte_at);
        if (!(pte & PTE_ACCESSED))
            set_guest_word(pte_at, pte | PTE_ACCESSED);
    }
    w.frame = uint32_t(frame);
    // Both levels must grant a right: directory bits 7 with table bits 5 leave 5, a user page that
    // is not writable.
    const uint32_t rights = bug(hv_bug::ignore_directory_rights) ? pte : pde & pte;
    w.writable = (rights & PTE_WRITABLE) != 0 || bug(hv_bug::read_only_writable);
    w.user = (rights & PTE_USER) != 0;
    w.dirty = (pte & PTE_DIRTY) != 0;
    w.pte_at = pte_at;
    w.has_entry = true;
    return w;
}

// Keeps the cached translations, so a page comes back at its next fault without a walk. The flush
// is needed because the processor may still hold the old rights.
void clear_installed() {
    for (uint32_t i = 0; i < s.n_installed; ++i)
        *entry_of(s.installed[i]) &= ~sh_hw;
    s.n_installed = 0;
    flush_all();
}

} // namespace

// Meant to run once, before any shadow table exists: it clears the directory's guest entries but
// not s.tables, and entry_of links a table only when creating it. The entries from guest_pdes up,
// which map the area, stay.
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

// The caller has checked alignment and range. The tables stay allocated and linked; zeroing them
// forces a new walk for every page.
void shadow_set_directory(uint32_t directory) {
    s.directory = directory;
    s.has_directory = true;
    if (bug(hv_bug::no_directory_flush))
        return;
    for (uint32_t i = 0; i < guest_pdes; ++i)
        if (s.tables[i] != nullptr)
            hvk_zero(s.tables[i], table_bytes);
    s.n_installed = 0;
    flush_all();
}

void shadow_invalidate(uint32_t vaddr) {
    const uint32_t page = vaddr >> X86_PAGE_SHIFT;
    invalidated_bits[page / 32] |= 1u << (page % 32);
    // Without a table nothing is cached for the page, and entry_of would allocate one merely to
    // clear it.
    if (vaddr > s.maxvaddr || s.tables[page / PAGING_ENTRIES] == nullptr)
        return;
    // The installed list may keep the page; clearing an empty entry later is harmless.
    *entry_of(page) = 0;
    if (!bug(hv_bug::skip_invlpg))
        invlpg(vaddr);
}

bool shadow_was_invalidated(uint32_t vaddr) {
    const uint32_t page = vaddr >> X86_PAGE_SHIFT;
    return vaddr < HVK_AREA && (invalidated_bits[page / 32] & (1u << (page % 32))) != 0;
}

// Installed entries carry the rights of the current context only, so a switch must withdraw them,
// or the user context could reach pages installed for the kernel context.
void shadow_set_user_context(bool user) {
    if (user == s.user)
        return;
    s.user = user;
    clear_installed();
}

// Works in four steps: fill the cached entry if empty, check the context's rights, record a first
// write, and install the entry for the processor if asked. Hypercall arguments are read with
// install false, which leaves the hardware's view alone.
hvk_access shadow_access(uint32_t vaddr, bool write, bool install) {
    hvk_access a;
    if (vaddr > s.maxvaddr) {
        a.kind = hvk_access::fault;
        a.error_code = error_code(false, write);
        return a;
    }
    const uint32_t page = vaddr >> X86_PAGE_SHIFT;
    uint32_t *e = entry_of(page);
    // A cached entry is used without looking at the guest's tables again, much as a TLB would. A
    // failed walk caches nothing, so a corrected table is seen at the next access.
    if (!(*e & sh_cached)) {
        walk_result w = walk(vaddr, true);
        if (w.a.kind == hvk_access::fault)
            w.a.error_code = error_code(false, write);
        if (w.a.kind != hvk_access::ok)
            return w.a;
        ++hvk_figures.fills;
        guest_memory_prepare_frame(w.frame);
        *e = (s.base + w.frame) | sh_cached | (w.user ? sh_guest_user : 0) |
             (w.writable ? sh_guest_writable : 0) | (w.dirty ? PTE_DIRTY : 0);
    }
    const bool reachable = (*e & sh_guest_user) || !s.user || bug(hv_bug::no_user_check);
    // A read-only page refuses writes from the kernel context too, as with CR0.WP set.
    if (!reachable || (write && !(*e & sh_guest_writable))) {
        a.kind = hvk_access::fault;
        a.error_code = error_code(true, write);
        return a;
    }
    if (write && !(*e & PTE_DIRTY)) {
        // The guest's entry learns it was written to, as the processor would tell it.
        if (s.has_directory && !bug(hv_bug::no_accessed_dirty)) {
            // The cached entry does not record where the guest's entry lies, so it is found again;
            // the guest may have changed its tables since, hence the check.
            walk_result w = walk(vaddr, false);
            if (w.a.kind == hvk_access::ok && w.has_entry)
                set_guest_word(w.pte_at, guest_word(w.pte_at) | PTE_DIRTY | PTE_ACCESSED);
        }
        *e |= PTE_DIRTY;
    }
    // Write permission waits for the dirty bit: a read installs a clean page read-only, and the
    // first write then faults and comes back here to be recorded. PTE_USER is always set because
    // both contexts run at ring 3.
    if (install) {
        if (!(*e & PTE_PRESENT)) {
            // The entry e points to survives this, since tables are not freed and cached bits are
            // kept.
            if (s.n_installed >= installed_cap)
                clear_installed();
            s.installed[s.n_installed++] = page;
        }
        *e = (*e & ~sh_hw) | PTE_PRESENT | PTE_USER |
             ((*e & sh_guest_writable) && (*e & PTE_DIRTY) ? PTE_WRITABLE : 0);
        invlpg(vaddr);
    }
    a.host_frame = *e & PTE_FRAME_MASK;
    return a;
}

// Looks only at what the processor may use now. hvk_page_fault must ask before shadow_access,
// which installs the entry and would make the answer true.
bool shadow_allows(uint32_t vaddr, bool write) {
    if (vaddr > s.maxvaddr || s.tables[paging_directory_index(vaddr)] == nullptr)
        return false;
    const uint32_t e = s.tables[paging_directory_index(vaddr)][paging_table_index(vaddr)];
    return (e & PTE_PRESENT) && (!write || (e & PTE_WRITABLE));
}

// Gives a host-physical address without checking rights, filling an entry or setting accessed
// bits. A cached translation wins over the tables, since it is the one the guest's accesses use.
bool shadow_peek(uint32_t vaddr, uint32_t *host) {
    if (vaddr > s.maxvaddr)
        return false;
    if (s.tables[paging_directory_index(vaddr)] != nullptr) {
        const uint32_t e = s.tables[paging_directory_index(vaddr)][paging_table_index(vaddr)];
        if (e & sh_cached) {
            *host = (e & PTE_FRAME_MASK) | (vaddr & (X86_PAGE_SIZE - 1));
            return true;
        }
    }
    walk_result w = walk(vaddr, false);
    if (w.a.kind != hvk_access::ok)
        return false;
    guest_memory_prepare_frame(w.frame);
    *host = s.base + w.frame + (vaddr & (X86_PAGE_SIZE - 1));
    return true;
}
