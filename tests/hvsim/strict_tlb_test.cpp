// The never-evicting TLB record (hvsim/x86/strict_tlb.h): what it keeps and for how long, the
// accessed and dirty bits its walk sets, its faults, and the engine reading through it.
#include "hvsim/x86/strict_tlb.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <map>
#include <vector>

namespace hvsim::testing {
namespace {

using Kind = StrictTlb::Kind;
constexpr uint32_t directory = 0x1000, table = 0x2000, page = 0x00400000, old_frame = 0x10000,
                   new_frame = 0x20000, pte_at = table + 0; // page 0x400000 is table 1, entry 0
constexpr uint32_t P = 1, W = 2, U = 4, A = 1u << 5, D = 1u << 6, G = 1u << 8, PS = 1u << 7;

struct Memory : TableMemory {
    std::map<uint32_t, uint32_t> words;
    std::optional<uint32_t> read32(uint32_t paddr) override {
        if (paddr >= 16u << 20)
            return std::nullopt;
        return words[paddr];
    }
    void write32(uint32_t paddr, uint32_t value) override { words[paddr] = value; }
};

// Page 0x400000 mapped to old_frame with `rights` in the table entry (the directory entry
// grants everything).
struct Fixture {
    explicit Fixture(uint32_t rights = P | W | U, uint32_t cr4 = 0) {
        mem.words[directory + 4] = table | P | W | U;
        mem.words[pte_at] = old_frame | rights;
        c.cr0 = PagingControls::cr0_pg | PagingControls::cr0_wp | 1;
        c.cr3 = directory;
        c.cr4 = cr4;
    }
    StrictTlb::Answer access(Kind k, bool user = false, uint32_t vaddr = page) {
        return tlb.fill({vaddr, k, user}, c, mem);
    }
    void remap(uint32_t frame, uint32_t rights = P | W | U) { mem.words[pte_at] = frame | rights; }
    Memory mem;
    PagingControls c;
    StrictTlb tlb;
};

// A translation stays until an event that lets x86 drop it, whatever the tables say since.
TEST(StrictTlb, ATranslationStaysUntilAnInvalidationOfItsKind) {
    enum Event { none, other_page, invlpg, cr3_load, paging_change };
    struct Case {
        const char *name;
        Event event;
        bool global_under_pge;
        uint32_t frame;
    };
    for (const Case &c :
         {Case{"nothing", none, false, old_frame},
          Case{"INVLPG of another page", other_page, false, old_frame},
          Case{"INVLPG", invlpg, false, new_frame}, Case{"CR3 load", cr3_load, false, new_frame},
          Case{"CR3 load, global page", cr3_load, true, old_frame},
          Case{"INVLPG, global page", invlpg, true, new_frame},
          Case{"paging change, global page", paging_change, true, new_frame}}) {
        Fixture f(P | W | U | (c.global_under_pge ? G : 0),
                  c.global_under_pge ? PagingControls::cr4_pge : 0);
        ASSERT_EQ(f.access(Kind::read).frame, old_frame) << c.name;
        f.remap(new_frame, P | W | U | (c.global_under_pge ? G : 0));
        for (int i = 0; i < 3; ++i) // asked again, as the engine does after it evicts
            EXPECT_EQ(f.access(Kind::read).frame, old_frame) << c.name;
        if (c.event == other_page)
            f.tlb.invalidate_page(page + 0x1000);
        if (c.event == invlpg)
            f.tlb.invalidate_page(page + 0x123);
        if (c.event == cr3_load)
            f.tlb.load_cr3(f.c);
        if (c.event == paging_change)
            f.tlb.paging_changed();
        EXPECT_EQ(f.access(Kind::read).frame, c.frame) << c.name;
        EXPECT_EQ(f.access(Kind::fetch, true).frame, new_frame) << c.name << ": user class walks";
    }
}

// Each privilege class has a translation of its own: a supervisor entry recorded before a
// remap is not what a user access gets, and a user access to a supervisor page faults
// without recording anything.
TEST(StrictTlb, TranslationsArePerPrivilegeClass) {
    Fixture f(P | W);
    EXPECT_EQ(f.access(Kind::read).frame, old_frame);
    auto refused = f.access(Kind::read, true);
    EXPECT_FALSE(refused.frame);
    EXPECT_EQ(refused.error_code, P | U);
    f.remap(new_frame, P | W | U);
    EXPECT_EQ(f.access(Kind::read, true).frame, new_frame) << "the refusal was not kept";
    EXPECT_EQ(f.access(Kind::read).frame, old_frame) << "the supervisor's stays";
    EXPECT_EQ(f.tlb.size(), 2u);
}

// The walk sets A in both levels at the first use and D at the first write, and the engine
// may write through an answer only once D is set, so that a write after a read comes back.
TEST(StrictTlb, AccessedAndDirtyAreSetAsTheProcessorSetsThem) {
    Fixture f;
    auto read = f.access(Kind::read);
    EXPECT_EQ(read.frame, old_frame);
    EXPECT_FALSE(read.writable);
    EXPECT_EQ(f.mem.words[directory + 4] & (A | D), A);
    EXPECT_EQ(f.mem.words[pte_at] & (A | D), A);
    auto write = f.access(Kind::write);
    EXPECT_TRUE(write.writable);
    EXPECT_EQ(f.mem.words[pte_at] & (A | D), A | D);
    EXPECT_EQ(f.mem.words[directory + 4] & D, 0u) << "D only in the leaf";
}

// Faults: what the walk refuses is not recorded, a recorded entry that forbids a write faults
// on it and is dropped, and CR0.WP decides supervisor writes to read-only pages.
TEST(StrictTlb, Faults) {
    struct Case {
        const char *name;
        uint32_t rights, cr0_wp;
        Kind kind;
        bool user;
        std::optional<uint32_t> error; // nullopt: no fault
    };
    const uint32_t wp = PagingControls::cr0_wp;
    for (const Case &c :
         {Case{"not present, read", 0, wp, Kind::read, false, 0u},
          Case{"not present, user write", 0, wp, Kind::write, true, W | U},
          Case{"read-only, user write", P | U, wp, Kind::write, true, P | W | U},
          Case{"read-only, supervisor write", P, wp, Kind::write, false, P | W},
          Case{"read-only, supervisor write, WP clear", P, 0, Kind::write, false, std::nullopt},
          Case{"supervisor page, user fetch", P | W, wp, Kind::fetch, true, P | U}}) {
        Fixture f(c.rights);
        f.c.cr0 = (f.c.cr0 & ~wp) | c.cr0_wp;
        auto a = f.access(c.kind, c.user);
        EXPECT_EQ(a.frame.has_value(), !c.error) << c.name;
        if (c.error)
            EXPECT_EQ(a.error_code, *c.error) << c.name;
        EXPECT_EQ(f.tlb.size(), c.error ? 0u : 1u) << c.name;
    }
    // A page read through a read-only entry, then made writable elsewhere: the write faults
    // on the stale entry, which goes, and the write after it walks the new entry.
    Fixture f(P | U);
    EXPECT_TRUE(f.access(Kind::read, true).frame);
    f.remap(new_frame, P | W | U);
    EXPECT_EQ(f.access(Kind::write, true).error_code, P | W | U);
    EXPECT_EQ(f.access(Kind::write, true).frame, new_frame);
}

// A 4 MiB page under CR4.PSE gives each 4 KiB page its frame within the large one; without
// PSE the same directory entry names a table.
TEST(StrictTlb, LargePagesUnderPse) {
    Fixture f;
    f.mem.words[directory + 4] = 0x00C00000 | PS | P | W;
    f.c.cr4 = PagingControls::cr4_pse;
    EXPECT_EQ(f.access(Kind::read, false, page + 0x5123).frame, 0x00C05000u);
    EXPECT_EQ(f.mem.words[directory + 4] & A, A);
}

// An INVLPG of any address in a 4 MiB page drops every translation made from it (both
// classes), and only those: a 4 KiB translation of the same region stays.
TEST(StrictTlb, AnInvlpgDropsAWhole4MiBPage) {
    Fixture f;
    f.mem.words[directory + 8] = 0x00C00000 | PS | P | W | U; // 0x800000-0xBFFFFF, large
    f.c.cr4 = PagingControls::cr4_pse;
    const uint32_t large = 0x00800000;
    EXPECT_EQ(f.access(Kind::read, false, large + 0x1000).frame, 0x00C01000u);
    EXPECT_EQ(f.access(Kind::read, true, large + 0x3FF000).frame, 0x00FFF000u);
    EXPECT_EQ(f.access(Kind::read).frame, old_frame); // page 0x400000, a 4 KiB one
    // Remapped, with no invalidation: still the old frames.
    f.mem.words[directory + 8] = 0x01000000 | PS | P | W | U;
    f.remap(new_frame);
    EXPECT_EQ(f.access(Kind::read, false, large + 0x1000).frame, 0x00C01000u);
    // An INVLPG of another page of the large one drops both of its translations.
    EXPECT_TRUE(f.tlb.invalidate_page(large + 0x2345));
    EXPECT_EQ(f.tlb.held(large + 0x1000, false), std::nullopt);
    EXPECT_EQ(f.tlb.held(large + 0x3FF000, true), std::nullopt);
    EXPECT_EQ(f.access(Kind::read, false, large + 0x1000).frame, 0x01001000u);
    EXPECT_EQ(f.tlb.held(page, false), old_frame);
    // One of a 4 KiB page drops that page only.
    EXPECT_FALSE(f.tlb.invalidate_page(page));
    EXPECT_EQ(f.tlb.held(page, false), std::nullopt);
    EXPECT_EQ(f.tlb.held(large + 0x1000, false), 0x01001000u);
    // forget() drops one class's translation only.
    EXPECT_EQ(f.access(Kind::read, true, large + 0x1000).frame, 0x01001000u);
    f.tlb.forget(large + 0x1000, false);
    EXPECT_EQ(f.tlb.held(large + 0x1000, false), std::nullopt);
    EXPECT_EQ(f.tlb.held(large + 0x1000, true), 0x01001000u);
}

TEST(StrictTlb, WhichControlWritesChangePaging) {
    using C = PagingControls;
    const C on{C::cr0_pg | C::cr0_wp | 1, 0x1000, C::cr4_pse};
    struct Case {
        C after;
        bool changes;
    };
    for (const Case &c :
         {Case{on, false}, Case{{on.cr0 | 8, 0x1000, on.cr4}, false}, // TS
          Case{{on.cr0, 0x5000, on.cr4}, false},                      // CR3
          Case{{on.cr0 & ~C::cr0_pg, 0x1000, on.cr4}, true},
          Case{{on.cr0 & ~C::cr0_wp, 0x1000, on.cr4}, true}, Case{{on.cr0, 0x1000, 0}, true},
          Case{{on.cr0, 0x1000, on.cr4 | C::cr4_pge}, true}})
        EXPECT_EQ(StrictTlb::changes_paging(on, c.after), c.changes)
            << std::hex << c.after.cr0 << " " << c.after.cr4;
}

// The engine in its virtual TLB mode answered from the record: a guest that rewrites its
// entry and reads 1,024 other pages (enough to evict the engine's own TLB) still reads the
// old frame, and a write sets the entry's D bit in guest memory.
struct EngineMemory : TableMemory {
    uc_engine *uc;
    explicit EngineMemory(uc_engine *u) : uc(u) {}
    std::optional<uint32_t> read32(uint32_t paddr) override {
        uint32_t v = 0;
        if (uc_mem_read(uc, paddr, &v, 4) != UC_ERR_OK)
            return std::nullopt;
        return v;
    }
    void write32(uint32_t paddr, uint32_t value) override { uc_mem_write(uc, paddr, &value, 4); }
};

struct Hooked {
    StrictTlb tlb;
    PagingControls c;
    EngineMemory mem;
    static bool fill(uc_engine *, uint64_t vaddr, uc_mem_type type, uc_tlb_entry *out, void *u) {
        auto *h = static_cast<Hooked *>(u);
        Kind k = type == UC_MEM_WRITE   ? Kind::write
                 : type == UC_MEM_FETCH ? Kind::fetch
                                        : Kind::read;
        auto a = h->tlb.fill({uint32_t(vaddr), k, false}, h->c, h->mem);
        if (!a.frame)
            return false;
        out->paddr = *a.frame;
        out->perms = uc_prot(UC_PROT_READ | UC_PROT_EXEC | (a.writable ? UC_PROT_WRITE : 0));
        return true;
    }
};

TEST(StrictTlb, TheEngineReadsTheOldFrameAfterTraffic) {
    uc_engine *uc = nullptr;
    ASSERT_EQ(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), UC_ERR_OK);
    ASSERT_EQ(uc_mem_map(uc, 0, 8u << 20, UC_PROT_ALL), UC_ERR_OK);
    Hooked h{
        {}, {PagingControls::cr0_pg | PagingControls::cr0_wp | 1, 0x10000, 0}, EngineMemory(uc)};
    auto put = [&](uint32_t at, uint32_t v) { uc_mem_write(uc, at, &v, 4); };
    for (uint32_t p = 0; p < 2048; ++p) // identity over 8 MiB, tables at 0x11000 and 0x12000
        put(0x11000 + 4 * p, (p << 12) | P | W);
    put(0x10000, 0x11000 | P | W);
    put(0x10004, 0x12000 | P | W);
    put(0x11000 + 4 * 0x300, 0x5000 | P | W); // page 0x300000 -> frame 0x5000
    put(0x5000, 0x11111111);
    put(0x6000, 0x22222222);
    uint32_t cr3 = 0x10000, cr0 = h.c.cr0, esp = 0x8000;
    uc_reg_write(uc, UC_X86_REG_CR3, &cr3);
    uc_reg_write(uc, UC_X86_REG_CR0, &cr0);
    uc_reg_write(uc, UC_X86_REG_ESP, &esp);
    ASSERT_EQ(uc_ctl_tlb_mode(uc, UC_TLB_VIRTUAL), UC_ERR_OK);
    uc_hook hook;
    ASSERT_EQ(
        uc_hook_add(uc, &hook, UC_HOOK_TLB_FILL, reinterpret_cast<void *>(Hooked::fill), &h, 1, 0),
        UC_ERR_OK);
    const std::vector<uint8_t> code = {
        0xA1, 0x00, 0x00, 0x30, 0x00,                               // mov eax, [0x300000]
        0xC7, 0x05, 0x00, 0x1C, 0x01, 0x00, 0x03, 0x60, 0x00, 0x00, // mov [pte of it], 0x6003
        0xBE, 0x00, 0x00, 0x40, 0x00,                               // mov esi, 0x400000
        0x8B, 0x16,                                                 // 1: mov edx, [esi]
        0x81, 0xC6, 0x00, 0x10, 0x00, 0x00,                         // add esi, 0x1000
        0x81, 0xFE, 0x00, 0x00, 0x80, 0x00,                         // cmp esi, 0x800000
        0x72, 0xF0,                                                 // jb 1b
        0xA1, 0x00, 0x00, 0x30, 0x00,                               // mov eax, [0x300000]
        0xC7, 0x05, 0x00, 0x00, 0x30, 0x00, 0x33, 0x33, 0x33, 0x33, // mov [0x300000], 0x33333333
        0xF4};                                                      // hlt
    uc_mem_write(uc, 0x1000, code.data(), code.size());
    EXPECT_EQ(uc_emu_start(uc, 0x1000, 0, 0, 0), UC_ERR_OK);
    uint32_t eax = 0, pte = 0;
    uc_reg_read(uc, UC_X86_REG_EAX, &eax);
    EXPECT_EQ(eax, 0x11111111u);
    // The write went through the recorded translation and set D in the entry it came from
    // (the entry the guest rewrote: the walk's address, as a processor's locked update).
    uint32_t old = 0, fresh = 0;
    uc_mem_read(uc, 0x5000, &old, 4);
    uc_mem_read(uc, 0x6000, &fresh, 4);
    EXPECT_EQ(old, 0x33333333u);
    EXPECT_EQ(fresh, 0x22222222u);
    uc_mem_read(uc, 0x11000 + 4 * 0x300, &pte, 4);
    EXPECT_EQ(pte & D, D);
    EXPECT_GE(h.tlb.size(), 1026u) << "every page used is still recorded";
    uc_close(uc);
}

} // namespace
} // namespace hvsim::testing
