// Shadow paging: two-level translation, aliases, the TLB-like cache, new directories,
// rights in both contexts with the exact fault the handler is given, accessed and dirty
// bits, and hostile tables.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "hypervisor_boot.h"

namespace hvsim::testing {
namespace {

// Exercises shadow paging by filling in the guest's page tables, running a scenario that touches
// pages through them, and comparing the exit status, the delivered faults and the tables
// afterwards. Most tests map pages from x_base, which is directory entry 256 (0x40000000 >> 22),
// and probe is a byte inside its first page. Faults the guest can handle go to its handler with an
// error code and CR2, whereas an entry naming memory the guest does not have ends the run in a
// diagnostic. The last test feeds random tables through the same paths.
constexpr uint32_t x_base = 0x40000000, probe = x_base + 0x9F1;
// Bits of an x86 directory or table entry; 7 in the tests is P | W | U. The first three sit at the
// same positions in a page-fault error code, where P means the page was present but the access was
// forbidden, W a write and U a user access.
constexpr uint32_t P = 1, W = 2, U = 4, A = 0x20, D = 0x40;

TEST(HypervisorPaging, TranslatesThroughBothLevelsAndAliasesOneFrameAtTwoAddresses) {
    GuestBoot g;
    // Entries 0 and 1 name the same frame, so a value stored through one page must appear through
    // the other and in the frame itself.
    g.set("x_pte", g.sym("frame_a") | 7, 0);
    g.set("x_pte", g.sym("frame_a") | 7, 1);
    Result r = g.run("sc_alias");
    EXPECT_EQ(outcome(r), std::to_string(0x12345678));
    uint32_t stored = 0;
    g.machine.read_phys(g.sym("frame_a") + 8, &stored, 4);
    EXPECT_EQ(stored, 0x12345678u);
    // Address 0x1004 past x_base is offset 4 in the second page, hence frame_a + 4. The third page
    // has no entry and translates to nothing.
    EXPECT_EQ(g.hv.translate(g.machine, x_base + 0x1004), g.sym("frame_a") + 4);
    EXPECT_EQ(g.hv.translate(g.machine, x_base + 0x2000), std::nullopt);
    EXPECT_EQ(g.hv.page_directory(), g.sym("pd"));
}

// Status 3 is also what the bug table expects of a plain hypervisor for sc_stale; dropping or
// keeping translations at the wrong time changes it.
TEST(HypervisorPaging, KeepsTranslationsUntilInvalidatedOrANewDirectory) {
    GuestBoot stale;
    EXPECT_EQ(outcome(stale.run("sc_stale")), "3");
    GuestBoot fresh;
    EXPECT_EQ(outcome(fresh.run("sc_new_directory")), "3");
    EXPECT_EQ(fresh.hv.page_directory(), fresh.sym("pd2"));
}

TEST(HypervisorPaging, OneInstructionMayRefillTheSamePageAfterEveryInvalidation) {
    GuestBoot g;
    EXPECT_EQ(outcome(g.run("sc_refill_loop")), "0");
    // A lower bound, since other pages the guest touches may be filled as well.
    EXPECT_GE(g.hv.shadow_fills(), 33u);
}

TEST(HypervisorPaging, CodeRemappedAndInvalidatedRunsFromItsNewFrame) {
    GuestBoot g;
    EXPECT_EQ(outcome(g.run("sc_remap_code")), std::to_string(0x12));
}

// Diagnostics read code through the guest's own tables as they are now; a simulator call's
// text is read through the translation in force, the installed shadow entries, as QEMU's
// debugger and the reference PC read it under a shadow-paging hypervisor kernel: a page
// remapped and invalidated is not there until the guest touches it again.
TEST(HypervisorPaging, TheMachineReadsCodeThroughTheGuestsTablesAndTextsThroughTheShadow) {
    GuestBoot g;
    // The instruction pointer is set by hand instead of through run(), because the test has to
    // stop midway, after the remapping and before the guest touches the page again.
    g.machine.set_reg(UC_X86_REG_EIP, g.sym("sc_log_remapped"));
    ASSERT_TRUE(g.machine.run_until("remapped_untouched"));
    EXPECT_EQ(g.machine.disassemble(x_base), "mov eax, 2") << "remapped, not touched since";
    EXPECT_EQ(g.machine.disassemble(x_base + 0x1000), "") << "not mapped by the guest";
    Result r = g.machine.run();
    EXPECT_EQ(outcome(r), "1");
    // The streamed r.log[0] is evaluated only when the check fails, that is when the log is not
    // empty.
    EXPECT_TRUE(r.log.empty()) << r.log[0];
    // Each text that cannot be read leaves a diagnostic instead of a log line, and the guest still
    // runs on to its exit.
    ASSERT_EQ(r.diagnostics.size(), 3u);
    EXPECT_NE(r.diagnostics[0].find("unreadable at 0x40000"), std::string::npos)
        << r.diagnostics[0];
    EXPECT_NE(r.diagnostics[1].find("unreadable at 0x40001000"), std::string::npos)
        << r.diagnostics[1];
    EXPECT_NE(r.diagnostics[2].find("unreadable at 0xfc000000"), std::string::npos)
        << r.diagnostics[2];
}

TEST(HypervisorPaging, ManyMoreTranslationsThanTheShadowKeepsStayCorrect) {
    GuestBoot g;
    EXPECT_EQ(outcome(g.run("sc_many_pages")), "0");
    EXPECT_GE(g.hv.shadow_fills(), 32768u);
    // Page 32767 counted from x_base ends up on frame 0x1FFF000, the last of the default 8192.
    EXPECT_EQ(g.hv.translate(g.machine, x_base + 0x7FFF000), 0x1FFF000u);
}

// The error code is optional because 0 is a real one: a kernel read of an absent page. Only
// nullopt says that no fault is expected.
struct RightsCase {
    const char *name;
    uint32_t pde, pte; // flags
    bool write, user;
    std::optional<uint32_t> error_code; // nullopt: the access completes
};

// An access needs its right at both levels, so a read-only or supervisor directory entry restricts
// a fully open table entry just as the reverse does. Writes to read-only pages fault in the kernel
// context too.
TEST(HypervisorPaging, EnforcesPresentWritableAndUserInBothContexts) {
    const RightsCase cases[] = {
        {"kernel reads supervisor", 7, P | W, false, false, {}},
        {"kernel writes supervisor", 3, P | W, true, false, {}},
        {"kernel writes read-only entry", 7, P | U, true, false, P | W},
        {"kernel writes under read-only directory", P | U, 7, true, false, P | W},
        {"kernel reads absent entry", 7, 0, false, false, 0},
        {"kernel writes under absent directory", W | U, 7, true, false, W},
        {"user reads user", 7, 7, false, true, {}},
        {"user writes user", 7, 7, true, true, {}},
        {"user reads supervisor entry", 7, P | W, false, true, P | U},
        {"user reads under supervisor directory", P | W, 7, false, true, P | U},
        {"user writes read-only", 7, P | U, true, true, P | W | U},
        {"user reads absent entry", 7, 0, false, true, U},
    };
    for (const RightsCase &c : cases) {
        SCOPED_TRACE(c.name);
        GuestBoot g;
        // The table's address is present even in the row with an absent directory entry, so the
        // cleared present bit alone must cause that fault.
        g.set("x_pde", g.sym("xt") | c.pde);
        g.set("x_pte", c.pte ? g.sym("frame_a") | c.pte : 0);
        g.set("x_write", c.write);
        g.set("x_user", c.user);
        g.set("x_handler", 1);
        Result r = g.run("sc_access");
        if (!c.error_code) {
            EXPECT_EQ(outcome(r), "1");
            EXPECT_TRUE(g.hv.delivered().empty());
            continue;
        }
        // 0x55: the handler ran on the trap stack (user) or the faulting stack (kernel).
        EXPECT_EQ(outcome(r), "85");
        ASSERT_EQ(g.hv.delivered().size(), 1u);
        const DeliveredEvent &e = g.hv.delivered()[0];
        EXPECT_EQ(e.vector, 14u);
        EXPECT_EQ(e.error_code, c.error_code);
        // CR2 holds the exact byte address, not the start of its page, and the saved EIP is the
        // faulting instruction rather than the one after it, so that the access can be retried.
        EXPECT_EQ(e.cr2, probe);
        EXPECT_EQ(e.eip, g.sym(c.write ? "access_write" : "access_read"));
        EXPECT_EQ(e.from_user, c.user);
        EXPECT_EQ(e.handler, g.sym("on_fault"));
        EXPECT_FALSE(g.hv.in_user_context()) << "handlers run in the kernel context";
    }
}

TEST(HypervisorPaging, TheHandlerReadsTheFaultingAddressFromCr2) {
    for (bool user : {false, true}) {
        SCOPED_TRACE(user);
        GuestBoot g;
        g.set("x_user", user);
        // Handler 2 exits with the CR2 value it read, here 1073744369 (0x400009F1).
        g.set("x_handler", 2);
        EXPECT_EQ(outcome(g.run("sc_access")), std::to_string(probe));
    }
    // Reading CR2 is privileged: from the user context it raises vector 13, for which this guest
    // has no handler.
    GuestBoot from_user;
    Result r = from_user.run("sc_user_cr2");
    EXPECT_NE(r.detail.find("privileged instruction (vector 13, error code 0x0) in the user "
                            "context"),
              std::string::npos)
        << r.detail;
}

TEST(HypervisorPaging, AFaultWithoutHandlerNamesVectorErrorCodeCr2AndInstruction) {
    GuestBoot g;
    // Only the absent page is set up and x_handler is left alone, so the fault finds no handler to
    // go to.
    g.set("x_pte", 0);
    Result r = g.run("sc_access");
    EXPECT_EQ(r.reason, EndReason::unhandled_fault);
    // The rule book's wording: a bare address; the symbol and the instruction in a note.
    EXPECT_EQ(r.detail, fmt::format("page fault with no handler (vector 14, error code 0x0, CR2 "
                                    "0x400009f1) in the kernel context at 0x{:08x}",
                                    g.sym("access_read")));
    EXPECT_EQ(r.diagnostics,
              std::vector<std::string>{fmt::format("the instruction at 0x{:08x} (access_read): mov "
                                                   "eax, dword ptr [0x400009f1]",
                                                   g.sym("access_read"))});
}

TEST(HypervisorPaging, SetsAccessedAndDirtyBitsAsHardwareDoes) {
    GuestBoot g;
    for (uint32_t i = 0; i < 4; ++i)
        g.set("x_pte", g.sym("frame_a") | 7, i);
    g.set("x_pte", 0, 1);
    g.set("x_pte", g.sym("frame_b") | 7, 1);
    ASSERT_EQ(outcome(g.run("sc_accessed_dirty")), "1");
    const uint32_t a = g.sym("frame_a"), b = g.sym("frame_b");
    EXPECT_EQ(g.word("xt", 0), a | 7 | A) << "read";
    EXPECT_EQ(g.word("xt", 1), b | 7 | A | D) << "written";
    // An entry that was not accessed keeps its original flags, which shows that the bits are set
    // on use and not when the tables are loaded.
    EXPECT_EQ(g.word("xt", 2), a | 7) << "untouched";
    EXPECT_EQ(g.word("xt", 3), a | 7 | A | D) << "read, then written";
    // A directory entry gets the accessed bit when it is used in a translation, but no dirty bit,
    // even though pages below it were written.
    EXPECT_EQ(g.word("pd", 0x100), g.sym("xt") | 7 | A);
    EXPECT_EQ(g.word("pd", 0), g.sym("lt") | 7 | A);
    EXPECT_EQ(g.word("pd", 3), g.sym("lt") + 3 * 4096 | 7) << "the low 12 MiB up are unused";
}

TEST(HypervisorPaging, ARecursiveDirectoryWorksAndCannotReachOutsideGuestMemory) {
    GuestBoot reads;
    Result r = reads.run("sc_recursive");
    // The directory serves as its own page table, so the guest reads its own directory entry. The
    // expected value already contains the accessed bit, because the walk that performs the read
    // sets it.
    EXPECT_EQ(outcome(r), std::to_string(int32_t(reads.sym("pd") | 3 | A)));

    GuestBoot hostile;
    hostile.set("x_write", 1);
    // Here the guest overwrites that entry with a table address far beyond its memory. The next
    // walk must check the address before reading from it; the diagnostic shows the raw entry and
    // the address with the flags 7 removed.
    hostile.set("x_arg", 0x7FFFF000 | 7);
    r = hostile.run("sc_recursive");
    EXPECT_EQ(r.reason, EndReason::unhandled_fault);
    EXPECT_NE(r.detail.find("directory entry 256 (0x7ffff007) names a page table at "
                            "0x7ffff000 outside guest memory"),
              std::string::npos)
        << r.detail;
}

TEST(HypervisorPaging, AnEntryNamingAFrameBeyondMemoryEndsInADiagnostic) {
    // 0x02000000 is the first frame past the default 32 MiB, and 0xFFFFF000 the last one a 32-bit
    // entry can name.
    for (uint32_t frame : {0x02000000u, 0x7FFFF000u, 0xFFFFF000u}) {
        SCOPED_TRACE(frame);
        GuestBoot g;
        g.set("x_pte", frame | 7);
        g.set("x_handler", 1);
        Result r = g.run("sc_access");
        EXPECT_EQ(r.reason, EndReason::unhandled_fault);
        // rfind with position 0 matches only at the start, so the detail has to begin with this
        // text.
        EXPECT_EQ(r.detail.rfind(fmt::format("page fault at 0x400009f1 in the kernel context at "
                                             "0x{:08x}; the table entry for 0x40000000",
                                             g.sym("access_read")),
                                 0),
                  0u)
            << r.detail;
        EXPECT_NE(r.detail.find(fmt::format("names frame 0x{:08x} outside guest memory", frame)),
                  std::string::npos)
            << r.detail;
        // The guest did install a handler, but this fault is not passed to it.
        EXPECT_TRUE(g.hv.delivered().empty());
    }
}

TEST(HypervisorPaging, EveryPageAboveTheGuestsSpaceFaultsIntoItsHandler) {
    GuestBoot g;
    Result r = g.run("sc_scan_top");
    EXPECT_EQ(outcome(r), "96");
    ASSERT_EQ(g.hv.delivered().size(), 96u);
    // The handler lets the scan go on after each fault, so the last of 96 pages reports 0xFE000000
    // + 95 * 0x1000 = 0xFE05F000.
    EXPECT_EQ(g.hv.delivered().back().cr2, 0xFE000000u + 95 * 0x1000);
}

TEST(HypervisorPaging, TheHypervisorsAreaIsNeverReachable) {
    for (uint32_t vaddr : {0xFC000000u, 0xFC001000u, 0xFC400000u, 0xFFFFF000u}) {
        SCOPED_TRACE(vaddr);
        GuestBoot g;
        g.set("x_handler", 1);
        // The stack pointer is the probe: hv_exit has to fetch its argument through it, and the
        // read must fail although a fault handler is installed.
        g.set("x_esp", vaddr);
        Result r = g.run("sc_exit_at");
        EXPECT_EQ(r.reason, EndReason::unhandled_fault);
        EXPECT_NE(r.detail.find("is not readable"), std::string::npos) << r.detail;
        EXPECT_EQ(g.hv.translate(g.machine, vaddr), std::nullopt);
    }
}

// Tables of random words, the guest's own code and tables identity-mapped among them, and
// random addresses read and written through them: every run ends in the guest's exit or in
// the hypervisor's diagnostic, never in a machine error.
TEST(HypervisorPaging, RandomTablesNeverBreakTheMachine) {
    // A fixed seed, with the run number in the failure trace, lets the same build repeat a failing
    // table.
    std::mt19937 rng(20261224);
    std::map<EndReason, int> endings;
    for (int run = 0; run < 150; ++run) {
        SCOPED_TRACE(run);
        GuestBoot g;
        const uint32_t lt = g.sym("lt"), xt = g.sym("xt");
        // Picks one of four kinds of entry with equal chance. The mask 0x01FFF0FF keeps the frame
        // below 32 MiB and the low eight flag bits, while or-ing in 0xF0000001 gives a present
        // entry far above it.
        auto word = [&] {
            uint32_t v = rng();
            switch (rng() % 4) {
            case 0:
                return v; // anything
            case 1:
                return (v & 0x01FFF0FF) | 1; // a frame in guest memory
            case 2:
                return xt | (v & 0xFF); // the guest's own table
            default:
                return (v & 0x0FFFFFFF) | 0xF0000001; // beyond guest memory
            }
        };
        for (uint32_t i = 0; i < 1024; ++i)
            g.set("pd", word(), i);
        for (uint32_t i = 0; i < 1024; ++i)
            g.set("xt", word(), i);
        // The guest's code, data and stack stay reachable: low tables identity, flags 7.
        for (uint32_t i = 0; i < 4096; ++i)
            g.set("lt", i << 12 | 7, i);
        // This must follow the random fill of pd: entries 0 to 3 are overwritten with the four
        // identity tables that cover the low 16 MiB, without which the guest could not run its own
        // code.
        for (uint32_t i = 0; i < 4; ++i)
            g.set("pd", (lt + i * 4096) | 7, i);
        // One of entries 256 to 259 always leads to xt and is present, so that some scanned
        // addresses get past the directory level.
        g.set("pd", xt | (rng() & 7) | 1, 0x100 + rng() % 4);
        for (uint32_t i = 0; i < 16; ++i) {
            uint32_t v = rng();
            // Half the addresses are entirely random; the others fall in the 16 MiB from
            // 0x40000000, which is exactly the range of directory entries 256 to 259.
            g.set("x_scan", rng() % 2 ? v : 0x40000000 | (v & 0x00FFFFFF), i);
        }
        g.set("x_write", rng() % 2);
        Result r = g.run("sc_scan");
        EXPECT_NE(r.reason, EndReason::internal_error) << r.detail;
        EXPECT_TRUE(r.reason == EndReason::guest_exit || r.reason == EndReason::unhandled_fault)
            << to_string(r.reason) << ": " << r.detail;
        ++endings[r.reason];
    }
    // Both endings have to occur across the runs; otherwise the random tables would be testing
    // only one of the two paths.
    EXPECT_GT(endings[EndReason::guest_exit], 0);
    EXPECT_GT(endings[EndReason::unhandled_fault], 0);
}

} // namespace
} // namespace hvsim::testing
