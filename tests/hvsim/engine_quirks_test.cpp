// Probes of the CPU engine itself (raw Unicorn 2.1.1, a few bytes of code each): its
// departures from a processor that the machine works around, and the behaviour it relies on
// instead of a workaround. docs/unicorn.md lists every point.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hvsim/engine/quirks/exception_state.h"

namespace hvsim::testing {
namespace {

constexpr uint64_t code_at = 0x1000, stack_top = 0x8000, directory_at = 0x10000, table_at = 0x11000,
                   gdt_at = 0x12000, idt_at = 0x13000;
constexpr uint32_t present_writable = 3;

// One engine over `ram` bytes at 0, protected mode, flat segments, every vector reported.
struct Engine {
    explicit Engine(uint64_t ram = 1u << 20, bool interrupt_hook = true) {
        EXPECT_EQ(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), UC_ERR_OK);
        EXPECT_EQ(uc_mem_map(uc, 0, ram, UC_PROT_ALL), UC_ERR_OK);
        set(UC_X86_REG_ESP, stack_top);
        uc_hook h;
        if (interrupt_hook)
            uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(on_interrupt), this, 1, 0);
    }
    ~Engine() { uc_close(uc); }
    void put(uint64_t at, std::vector<uint8_t> bytes) {
        EXPECT_EQ(uc_mem_write(uc, at, bytes.data(), bytes.size()), UC_ERR_OK);
    }
    void put32(uint64_t at, uint32_t v) { EXPECT_EQ(uc_mem_write(uc, at, &v, 4), UC_ERR_OK); }
    uint32_t get(int reg) {
        uint32_t v = 0;
        uc_reg_read(uc, reg, &v);
        return v;
    }
    void set(int reg, uint32_t v) { EXPECT_EQ(uc_reg_write(uc, reg, &v), UC_ERR_OK); }
    // A descriptor table at gdt_at: null, ring-0 code 0x08 and data 0x10, ring-3 code 0x1B
    // and data 0x23, all flat.
    void descriptors() {
        const uint64_t flat = 0x00CF000000000000ull | 0xFFFF;
        const uint64_t entries[5] = {0, flat | (0x9Aull << 40), flat | (0x92ull << 40),
                                     flat | (0xFAull << 40), flat | (0xF2ull << 40)};
        EXPECT_EQ(uc_mem_write(uc, gdt_at, entries, sizeof entries), UC_ERR_OK);
        uc_x86_mmr gdtr{0, gdt_at, sizeof entries - 1, 0};
        EXPECT_EQ(uc_reg_write(uc, UC_X86_REG_GDTR, &gdtr), UC_ERR_OK);
    }
    // The first 4 MiB at their own addresses except pages given a frame of their own (0:
    // not present), then paging on. Pages are page numbers.
    void page(std::vector<std::pair<uint32_t, uint32_t>> except = {}) {
        for (uint32_t p = 0; p < 1024; ++p)
            put32(table_at + 4 * p, (p << 12) | present_writable);
        for (auto [p, frame] : except)
            put32(table_at + 4 * p, frame ? (frame | present_writable) : 0);
        put32(directory_at, table_at | present_writable);
        set(UC_X86_REG_CR3, directory_at);
        set(UC_X86_REG_CR0, 0x80010011); // PG, WP, ET, PE
    }
    uc_err run(uint64_t begin = code_at, uint64_t until = 0) {
        return uc_emu_start(uc, begin, until, 0, 0);
    }
    static void on_interrupt(uc_engine *uc, uint32_t intno, void *user) {
        auto *e = static_cast<Engine *>(user);
        e->vectors.push_back(intno);
        if (e->reset)
            ExceptionState(uc).reset();
        if (e->stop) {
            uc_emu_stop(uc);
            if (e->write_eip) {
                uint32_t eip = 0;
                uc_reg_read(uc, UC_X86_REG_EIP, &eip);
                eip += e->skip;
                uc_reg_write(uc, UC_X86_REG_EIP, &eip);
            }
            return;
        }
        uint32_t eip = 0;
        uc_reg_read(uc, UC_X86_REG_EIP, &eip);
        eip += e->skip;
        uc_reg_write(uc, UC_X86_REG_EIP, &eip);
    }
    uc_engine *uc = nullptr;
    std::vector<uint32_t> vectors;
    bool reset = false, stop = false, write_eip = false;
    uint32_t skip = 0; // bytes to step over a faulting instruction
};

const std::vector<uint8_t> div_ecx = {0xF7, 0xF1}, hlt = {0xF4};

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The engine never delivers exceptions itself, so its record of the one in flight stays:
// the second fault arrives as a double fault unless the machine clears it (ExceptionState).
TEST(EngineQuirks, ExceptionNestingIsNeverResetByTheEngine) {
    struct Case {
        bool reset;
        std::vector<uint32_t> seen;
    };
    for (const Case &c : {Case{false, {0, 8}}, Case{true, {0, 0, 0}}}) {
        Engine e;
        e.reset = c.reset;
        e.skip = 2;
        e.put(code_at, div_ecx + div_ecx + (c.reset ? div_ecx : std::vector<uint8_t>{}) + hlt);
        e.set(UC_X86_REG_ECX, 0);
        e.run();
        EXPECT_EQ(e.vectors, c.seen) << "reset " << c.reset;
    }
}

// An undefined opcode ends the run with an error instead of reaching the interrupt hook;
// the machine turns it into vector 6.
TEST(EngineQuirks, AnInvalidOpcodeIsAnErrorNotAnException) {
    Engine e;
    e.put(code_at, {0x0F, 0x0B}); // ud2
    EXPECT_EQ(e.run(), UC_ERR_INSN_INVALID);
    EXPECT_TRUE(e.vectors.empty());
}

// The page walk translates: a read through a page given another frame reads that frame.
TEST(EngineQuirks, PagingTranslatesToTheFrameTheTableNames) {
    Engine e(4u << 20);
    e.put32(0x5000, 0x12345678);
    e.put32(0x300000, 0x0BADF00D);
    e.page({{0x300, 0x5000}});
    e.put(code_at, std::vector<uint8_t>{0xA1, 0x00, 0x00, 0x30, 0x00} + hlt); // mov eax, [0x300000]
    EXPECT_EQ(e.run(), UC_ERR_OK);
    EXPECT_EQ(e.get(UC_X86_REG_EAX), 0x12345678u);
}

// Granting access needs no flush: after a fault, a host write that makes the entry present
// (or writable, after a read put it in the TLB read-only) is seen by the retried access.
// The memory unit installs shadow entries that way, and flushes only when it takes one away.
TEST(EngineQuirks, TheTlbKeepsNoRefusal) {
    struct Case {
        const char *name;
        uint32_t before;             // the entry of page 0x300 at the first access
        std::vector<uint8_t> access; // the access retried after the host's grant
    };
    const std::vector<uint8_t> read = {0xA1, 0x00, 0x00, 0x30, 0x00}, // mov eax, [0x300000]
        write = {0xA3, 0x00, 0x00, 0x30, 0x00};                       // mov [0x300000], eax
    for (const Case &c : {Case{"not present, read", 0, read}, Case{"not present, write", 0, write},
                          Case{"read-only, write", 0x5000 | 1, read + write}}) {
        Engine e;
        e.stop = true;
        e.page({{0x300, 0}});
        e.put32(table_at + 4 * 0x300, c.before);
        e.put32(0x5000, 0x600D);
        e.set(UC_X86_REG_EAX, 0x600D);
        e.put(code_at, c.access + hlt);
        EXPECT_EQ(e.run(), UC_ERR_OK) << c.name;
        ASSERT_EQ(e.vectors, std::vector<uint32_t>{14}) << c.name;
        ExceptionState(e.uc).reset();
        e.put32(table_at + 4 * 0x300, 0x5000 | present_writable);
        e.stop = false;
        EXPECT_EQ(e.run(e.get(UC_X86_REG_EIP)), UC_ERR_OK) << c.name;
        EXPECT_EQ(e.vectors, std::vector<uint32_t>{14}) << c.name << ": no second fault";
        EXPECT_EQ(e.get(UC_X86_REG_EIP), code_at + c.access.size() + 1) << c.name;
    }
}

// A virtual address outside every region faults in the walk (CR2, EIP at the access), so no
// region needs to back the unmapped part of a guest's space; a present entry naming a frame
// outside every region is still an engine error.
TEST(EngineQuirks, TheWalkFaultsBeforeTheEngineLooksForARegion) {
    struct Case {
        uint32_t frame; // of page 0x300 (0: not present)
        uc_err result;
        std::vector<uint32_t> seen;
    };
    for (const Case &c : {Case{0, UC_ERR_OK, {14}}, Case{0x00F00000, UC_ERR_READ_UNMAPPED, {}}}) {
        Engine e(1u << 20);
        e.stop = true;
        e.page({{0x300, c.frame}});
        e.put(code_at, std::vector<uint8_t>{0xA1, 0x00, 0x00, 0x30, 0x00} + hlt);
        EXPECT_EQ(e.run(), c.result) << "frame " << c.frame;
        EXPECT_EQ(e.vectors, c.seen);
        if (!c.seen.empty()) {
            EXPECT_EQ(e.get(UC_X86_REG_CR2), 0x300000u);
            EXPECT_EQ(e.get(UC_X86_REG_EIP), code_at);
        }
    }
}

// A host change of a present entry is seen only after uc_ctl_flush_tlb (Machine::flush_tlb)
// or a host write of CR3.
TEST(EngineQuirks, HostTableChangesTakeEffectAtATlbFlush) {
    enum Action { nothing, flush, reload_cr3 };
    struct Case {
        Action action;
        uint32_t read;
    };
    for (const Case &c :
         {Case{nothing, 0x11111111}, Case{flush, 0x22222222}, Case{reload_cr3, 0x22222222}}) {
        Engine e;
        e.put32(0x5000, 0x11111111);
        e.put32(0x6000, 0x22222222);
        e.page({{0x300, 0x5000}});
        e.put(code_at, std::vector<uint8_t>{0xA1, 0x00, 0x00, 0x30, 0x00} + hlt);
        EXPECT_EQ(e.run(), UC_ERR_OK);
        e.put32(table_at + 4 * 0x300, 0x6000 | present_writable);
        if (c.action == flush)
            uc_ctl_flush_tlb(e.uc);
        if (c.action == reload_cr3)
            e.set(UC_X86_REG_CR3, directory_at);
        EXPECT_EQ(e.run(), UC_ERR_OK);
        EXPECT_EQ(e.get(UC_X86_REG_EAX), c.read) << "action " << c.action;
    }
}

// Code at a virtual page given another frame runs from the new frame after a TLB flush: the
// engine finds translated code by its physical address, so the memory unit drops no code
// when it remaps a page.
TEST(EngineQuirks, RemappedCodeRunsFromItsNewFrame) {
    Engine e;
    e.put(0x5000, std::vector<uint8_t>{0xB8, 1, 0, 0, 0} + hlt); // mov eax, 1
    e.put(0x6000, std::vector<uint8_t>{0xB8, 2, 0, 0, 0} + hlt); // mov eax, 2
    e.page({{0x300, 0x5000}});
    EXPECT_EQ(e.run(0x300000), UC_ERR_OK);
    EXPECT_EQ(e.get(UC_X86_REG_EAX), 1u);
    e.put32(table_at + 4 * 0x300, 0x6000 | present_writable);
    uc_ctl_flush_tlb(e.uc);
    EXPECT_EQ(e.run(0x300000), UC_ERR_OK);
    EXPECT_EQ(e.get(UC_X86_REG_EAX), 2u);
}

// A hook added after code was translated does not see that code until it is translated
// again: the machine adds every hook before the first run, and run_until drops the
// translation at its target.
TEST(EngineQuirks, HooksMissCodeTranslatedBeforeThem) {
    enum Drop { nothing, remove_cache, flush_tlb, remove_everything };
    struct Case {
        Drop drop;
        int calls;
    };
    for (const Case &c : {Case{nothing, 0}, Case{remove_cache, 1}, Case{flush_tlb, 0},
                          Case{remove_everything, 1}}) {
        Engine e;
        e.put(code_at, std::vector<uint8_t>{0x90} + hlt);
        EXPECT_EQ(e.run(), UC_ERR_OK);
        int calls = 0;
        uc_hook h;
        auto count = [](uc_engine *, uint64_t, uint32_t, void *n) { ++*static_cast<int *>(n); };
        uc_hook_add(e.uc, &h, UC_HOOK_CODE,
                    reinterpret_cast<void *>(
                        +static_cast<void (*)(uc_engine *, uint64_t, uint32_t, void *)>(count)),
                    &calls, code_at, code_at);
        if (c.drop == remove_cache)
            uc_ctl_remove_cache(e.uc, code_at, code_at + 1);
        if (c.drop == flush_tlb)
            uc_ctl_flush_tlb(e.uc);
        if (c.drop == remove_everything)
            uc_ctl_remove_cache(e.uc, 0, 1ull << 32);
        EXPECT_EQ(e.run(), UC_ERR_OK);
        EXPECT_EQ(calls, c.calls) << "drop " << c.drop;
    }
}

// A hook that stops the engine and writes EIP: the stop holds and the engine stands at the
// written address, so Machine::resume_at writes EIP at once.
TEST(EngineQuirks, AStopMadeWithAnEipWriteHolds) {
    struct Case {
        bool write_eip;
        uint32_t eip; // where the engine stands after the run
    };
    for (const Case &c : {Case{false, code_at + 2}, Case{true, code_at + 3}}) {
        Engine e;
        e.stop = true;
        e.write_eip = c.write_eip;
        e.skip = 1;                                                         // past the first INC
        e.put(code_at, std::vector<uint8_t>{0xCD, 0x30, 0x40, 0x40} + hlt); // int 0x30; inc eax x2
        e.set(UC_X86_REG_EAX, 0);
        EXPECT_EQ(e.run(), UC_ERR_OK);
        EXPECT_EQ(e.get(UC_X86_REG_EAX), 0u) << "write_eip " << c.write_eip;
        EXPECT_EQ(e.get(UC_X86_REG_EIP), c.eip) << "write_eip " << c.write_eip;
    }
}

// A block hook is given the block's own address, but EIP there still holds what the block
// before it stored: once the engine chains two blocks (a direct jump within a page), the
// jump's target is never written to EIP. A stop or a delivery from a block hook takes EIP
// from the block's address instead (Machine::block_start).
TEST(EngineQuirks, EipAtABlockHookLagsOnceBlocksAreChained) {
    Engine e;
    // mov ecx, 100; 1: inc eax; jmp 2f; 2: inc ebx; dec ecx; jnz 1b; hlt
    e.put(code_at, {0xB9, 100, 0, 0, 0, 0x40, 0xEB, 0x00, 0x43, 0x49, 0x75, 0xF9, 0xF4});
    struct Seen {
        int blocks = 0, lagging = 0;
        static void block(uc_engine *uc, uint64_t address, uint32_t, void *user) {
            auto *s = static_cast<Seen *>(user);
            uint32_t eip = 0;
            uc_reg_read(uc, UC_X86_REG_EIP, &eip);
            ++s->blocks;
            s->lagging += eip != address;
        }
    } seen;
    uc_hook h;
    ASSERT_EQ(
        uc_hook_add(e.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(Seen::block), &seen, 1, 0),
        UC_ERR_OK);
    EXPECT_EQ(e.run(), UC_ERR_OK);
    EXPECT_EQ(e.get(UC_X86_REG_EBX), 100u);
    EXPECT_GT(seen.blocks, 100);
    EXPECT_GT(seen.lagging, 50) << "of " << seen.blocks << " blocks";
}

// Host calls that look at a page not present, with paging on. uc_emu_start's `until` (exits
// not enabled) leaves nothing behind; uc_ctl_remove_cache leaves a page fault in flight, so
// the next real fault arrives as a double fault unless the machine clears it (run_until
// does).
TEST(EngineQuirks, HostLooksAtAPageNotPresent) {
    enum Look { until, remove_cache };
    struct Case {
        Look look;
        uint32_t seen; // the divide error as reported
    };
    for (const Case &c : {Case{until, 0}, Case{remove_cache, 8}}) {
        Engine e;
        e.stop = true;
        e.page({{0x300, 0}});
        e.put(code_at, div_ecx + hlt);
        e.set(UC_X86_REG_ECX, 0);
        if (c.look == remove_cache)
            uc_ctl_remove_cache(e.uc, 0x300000, 0x300001);
        e.run(code_at, c.look == until ? 0x300000 : 0);
        EXPECT_EQ(e.vectors, std::vector<uint32_t>{c.seen}) << "look " << c.look;
    }
}

// A host write of SS with a selector of another privilege level is refused, and CPL
// follows SS: Machine::set_privilege takes the detour through real-address or
// virtual-8086 loads.
TEST(EngineQuirks, HostLoadsOfARing3StackSegmentAreRefused) {
    Engine e;
    e.descriptors();
    uint32_t ss = 0x23;
    EXPECT_NE(uc_reg_write(e.uc, UC_X86_REG_SS, &ss), UC_ERR_OK);
    e.set(UC_X86_REG_SS, 0x10);
    EXPECT_EQ(e.get(UC_X86_REG_SS), 0x10u) << "a selector of the current level loads";
}

// The engine never delivers through the guest's IDT: with a present gate and no interrupt
// hook, INT n ends the run instead of entering the handler (the host boot's delivery is the
// machine's own).
TEST(EngineQuirks, InterruptsAreNeverDeliveredThroughTheIdt) {
    Engine e(1u << 20, false);
    e.descriptors();
    const uint32_t handler = 0x2000;
    const uint64_t gate =
        (uint64_t(handler >> 16) << 48) | (0x8Eull << 40) | (0x08ull << 16) | (handler & 0xFFFF);
    EXPECT_EQ(uc_mem_write(e.uc, idt_at + 8 * 0x30, &gate, 8), UC_ERR_OK);
    uc_x86_mmr idtr{0, idt_at, 8 * 256 - 1, 0};
    EXPECT_EQ(uc_reg_write(e.uc, UC_X86_REG_IDTR, &idtr), UC_ERR_OK);
    e.put(handler, std::vector<uint8_t>{0xB8, 0x55, 0, 0, 0} + hlt); // mov eax, 0x55
    e.put(code_at, std::vector<uint8_t>{0xCD, 0x30} + hlt);
    e.set(UC_X86_REG_EAX, 0);
    EXPECT_EQ(e.run(), UC_ERR_EXCEPTION);
    EXPECT_NE(e.get(UC_X86_REG_EAX), 0x55u);
}

// EIP inside a port hook: where the engine says the OUT is. The machine records ports
// without an address and the hypervisor names the block, not the instruction.
TEST(EngineQuirks, EipInAPortHookIsTheStartOfTheBlock) {
    Engine e;
    e.put(code_at, std::vector<uint8_t>{0x90, 0x90, 0xE6, 0x80} + hlt); // nop x2; out 0x80, al
    uint32_t seen = 0;
    uc_hook h;
    auto out = [](uc_engine *uc, uint32_t, int, uint32_t, void *eip) {
        uc_reg_read(uc, UC_X86_REG_EIP, eip);
    };
    uc_hook_add(e.uc, &h, UC_HOOK_INSN,
                reinterpret_cast<void *>(
                    +static_cast<void (*)(uc_engine *, uint32_t, int, uint32_t, void *)>(out)),
                &seen, 1, 0, UC_X86_INS_OUT);
    EXPECT_EQ(e.run(), UC_ERR_OK);
    EXPECT_EQ(seen, code_at) << "the OUT is at " << code_at + 2;
}

// A host write of CR0.EM takes effect at once, also over code translated while it was
// clear: an x87 instruction then raises #NM (vector 7).
TEST(EngineQuirks, AHostWriteOfCr0EmTakesEffect) {
    struct Case {
        bool em, translated_before;
        std::vector<uint32_t> seen;
    };
    for (const Case &c : {Case{false, false, {}}, Case{true, false, {7}}, Case{true, true, {7}}}) {
        Engine e;
        e.stop = true;
        e.put(code_at, std::vector<uint8_t>{0xD9, 0xE8} + hlt); // fld1
        if (c.translated_before)
            EXPECT_EQ(e.run(), UC_ERR_OK);
        e.set(UC_X86_REG_CR0, 0x11 | (c.em ? 4u : 0u));
        e.run();
        EXPECT_EQ(e.vectors, c.seen)
            << "em " << c.em << " translated before " << c.translated_before;
    }
}

// A host write of CR2 loads CR3 with the same value (the register write shares CR3's
// path), so the strict TLB never writes the engine's CR2 and keeps the guest's itself.
TEST(EngineQuirks, AHostWriteOfCr2LoadsCr3) {
    Engine e;
    e.set(UC_X86_REG_CR3, directory_at);
    e.set(UC_X86_REG_CR2, 0x00C00000);
    EXPECT_EQ(e.get(UC_X86_REG_CR2), 0x00C00000u);
    EXPECT_EQ(e.get(UC_X86_REG_CR3), 0x00C00000u) << "CR3 kept: the quirk is gone";
}

// The guest code of the TLB probes: page 0x300 is read (frame 0x5000 holds 0x11111111), its
// entry is rewritten to frame 0x6000 (0x22222222) with no invalidation, `between` runs, and
// the page is read again into EAX. The engine maps 8 MiB with a second table for 4-8 MiB.
constexpr uint32_t old_value = 0x11111111, new_value = 0x22222222, upper_table_at = 0x14000;
const std::vector<uint8_t> read_page_300 = {0xA1, 0x00, 0x00, 0x30, 0x00}, // mov eax, [0x300000]
    remap_page_300 = {0xC7, 0x05, 0x00, 0x1C, 0x01, 0x00,                  // mov [table_at +
                      0x03, 0x60, 0x00, 0x00},                             //  0xC00], 0x6003
    // Reads every page of 4-8 MiB: far more pages than the engine's TLB and its victim
    // entries hold, so a processor may keep page 0x300 through it but need not.
    traffic = {0xBE, 0x00, 0x00, 0x40, 0x00,                      // mov esi, 0x400000
               0x8B, 0x16,                                        // 1: mov edx, [esi]
               0x81, 0xC6, 0x00, 0x10, 0x00, 0x00,                // add esi, 0x1000
               0x81, 0xFE, 0x00, 0x00, 0x80, 0x00,                // cmp esi, 0x800000
               0x72, 0xF0},                                       // jb 1b
    invlpg_page_300 = {0x0F, 0x01, 0x3D, 0x00, 0x00, 0x30, 0x00}, // invlpg [0x300000]
    reload_cr3 = {0x0F, 0x20, 0xD9, 0x0F, 0x22, 0xD9};            // mov ecx, cr3; mov cr3, ecx

void remap_probe(Engine &e, const std::vector<uint8_t> &between) {
    e.put32(0x5000, old_value);
    e.put32(0x6000, new_value);
    e.page({{0x300, 0x5000}});
    for (uint32_t p = 0; p < 1024; ++p)
        e.put32(upper_table_at + 4 * p, (0x400000 + (p << 12)) | present_writable);
    e.put32(directory_at + 4, upper_table_at | present_writable);
    e.put(code_at, read_page_300 + remap_page_300 + between + read_page_300 + hlt);
}

// The engine's TLB evicts: a translation whose entry was rewritten without an invalidation
// is gone after enough other pages, so a guest that skips an INVLPG reads the new frame by
// chance. A processor may keep the old one until the INVLPG, and Bochs does; a TLB that
// makes a skipped invalidation fail every run has to keep its record outside the engine's.
TEST(EngineQuirks, TheTlbForgetsARewrittenEntryAfterOtherPages) {
    struct Case {
        const char *name;
        std::vector<uint8_t> between;
        uint32_t read;
    };
    for (const Case &c :
         {Case{"nothing", {}, old_value}, Case{"traffic", traffic, new_value},
          Case{"invlpg", invlpg_page_300, new_value}, Case{"cr3 load", reload_cr3, new_value}}) {
        Engine e(8u << 20);
        remap_probe(e, c.between);
        EXPECT_EQ(e.run(), UC_ERR_OK) << c.name;
        EXPECT_EQ(e.get(UC_X86_REG_EAX), c.read) << c.name;
    }
}

// The engine's other TLB (UC_TLB_VIRTUAL) asks a fill hook for every miss and never walks
// the guest's tables. It still evicts, and a guest INVLPG or CR3 load still drops the
// engine's entry, but the hook is not told which: it is only asked again. So a record kept
// by the hook decides what the guest reads after traffic, and the machine has to see
// INVLPG and CR3 loads itself to drop a record when a processor would.
struct VirtualTlb {
    std::map<uint64_t, uint64_t> frames; // page -> frame; other pages map to themselves
    std::map<uint64_t, int> fills;       // address given -> times the engine asked
    uint64_t refused = ~0ull;            // a page the hook gives no translation
    static bool fill(uc_engine *, uint64_t vaddr, uc_mem_type, uc_tlb_entry *out, void *user) {
        auto *t = static_cast<VirtualTlb *>(user);
        ++t->fills[vaddr]; // as given: the engine hands over the page
        uint64_t page = vaddr & ~0xFFFull;
        if (page == t->refused)
            return false;
        auto it = t->frames.find(page);
        out->paddr = it == t->frames.end() ? page : it->second;
        out->perms = UC_PROT_ALL;
        return true;
    }
    void attach(uc_engine *uc) {
        EXPECT_EQ(uc_ctl_tlb_mode(uc, UC_TLB_VIRTUAL), UC_ERR_OK);
        uc_hook h;
        EXPECT_EQ(uc_hook_add(uc, &h, UC_HOOK_TLB_FILL, reinterpret_cast<void *>(fill), this, 1, 0),
                  UC_ERR_OK);
    }
};

TEST(EngineQuirks, AVirtualTlbReadsTheFillHooksRecord) {
    struct Case {
        const char *name;
        std::vector<uint8_t> between;
        int fills; // of page 0x300
    };
    for (const Case &c : {Case{"nothing", {}, 1}, Case{"traffic", traffic, 2},
                          Case{"invlpg", invlpg_page_300, 2}, Case{"cr3 load", reload_cr3, 2}}) {
        Engine e(8u << 20);
        VirtualTlb t;
        t.frames[0x300000] = 0x5000;
        t.attach(e.uc);
        remap_probe(e, c.between);
        EXPECT_EQ(e.run(), UC_ERR_OK) << c.name;
        EXPECT_EQ(e.get(UC_X86_REG_EAX), old_value) << c.name << ": the record, not the table";
        EXPECT_EQ(t.fills[0x300000], c.fills) << c.name;
        EXPECT_TRUE(e.vectors.empty()) << c.name;
    }
}

// A fill the hook refuses is no page fault: the run ends with UC_ERR_EXCEPTION at the
// access, no vector reaches the interrupt hook and CR2 is not written. The hook is given the
// page, not the address (0x300ABC arrives as 0x300000), and not the engine's MMU index, so a
// machine on that mode can neither write an exact CR2 from the hook nor tell an implicit
// supervisor access made at CPL 3 (a descriptor load) from a user one.
TEST(EngineQuirks, AVirtualTlbRefusalEndsTheRun) {
    Engine e;
    VirtualTlb t;
    t.refused = 0x300000;
    t.attach(e.uc);
    e.page();
    e.put(code_at, std::vector<uint8_t>{0xA1, 0xBC, 0x0A, 0x30, 0x00} + hlt); // mov eax, [0x300ABC]
    EXPECT_EQ(e.run(), UC_ERR_EXCEPTION);
    EXPECT_EQ(e.get(UC_X86_REG_EIP), code_at);
    EXPECT_EQ(e.get(UC_X86_REG_CR2), 0u);
    EXPECT_TRUE(e.vectors.empty());
    EXPECT_EQ(t.fills.count(0x300ABC), 0u);
    EXPECT_EQ(t.fills[0x300000], 1);
}

} // namespace
} // namespace hvsim::testing
