// The rule book both reference hypervisors write their diagnostics through
// (kernel/hv/hv_rules.h): which instructions it names and how, the events' wording, and
// the bound that keeps every verdict line within one log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv/hv_rules.h"

namespace {

TEST(HvRulesInsn, NamesThePrivilegedTheSoftwareInterruptsAndTheProtocolsFaultsOnly) {
    using k = hv_insn_kind;
    struct Case {
        std::vector<uint8_t> bytes;
        k kind;
        const char *name; // nullptr: unnamed
        uint8_t length, vector;
    } cases[] = {
        {{0xF4}, k::privileged, "hlt", 0, 0},
        {{0xFA}, k::privileged, "cli", 0, 0},
        {{0xFB}, k::privileged, "sti", 0, 0},
        {{0xEC}, k::privileged, "in", 0, 0},
        {{0xE4, 0x60}, k::privileged, "in", 0, 0},
        {{0xE6, 0x80}, k::privileged, "out", 0, 0},
        {{0x66, 0xEF}, k::privileged, "out", 0, 0},
        {{0xF3, 0x6C}, k::privileged, "ins", 0, 0},
        {{0x0F, 0x01, 0x15, 0, 0, 0, 0}, k::privileged, "lgdt", 0, 0},
        {{0x0F, 0x01, 0x1D, 0, 0, 0, 0}, k::privileged, "lidt", 0, 0},
        {{0x0F, 0x01, 0x38}, k::privileged, "invlpg", 0, 0},
        {{0x0F, 0x01, 0xF8}, k::unnamed, nullptr, 0, 0}, // swapgs-shaped: register form of /7
        {{0x0F, 0x01, 0xF0}, k::privileged, "lmsw", 0, 0},
        {{0x0F, 0x00, 0xD8}, k::privileged, "ltr", 0, 0},
        {{0x0F, 0x00, 0xD0}, k::privileged, "lldt", 0, 0},
        {{0x0F, 0x00, 0xC8}, k::unnamed, nullptr, 0, 0}, // str: allowed
        {{0x0F, 0x22, 0xD8}, k::privileged, "mov cr3, eax", 0, 0},
        {{0x0F, 0x20, 0xD3}, k::privileged, "mov ebx, cr2", 0, 0},
        {{0x0F, 0x23, 0xF9}, k::privileged, "mov dr7, ecx", 0, 0},
        {{0x0F, 0x22}, k::unnamed, nullptr, 0, 0}, // cut before its ModRM byte
        {{0x0F, 0x06}, k::privileged, "clts", 0, 0},
        {{0x0F, 0x30}, k::privileged, "wrmsr", 0, 0},
        {{0x0F, 0x32}, k::privileged, "rdmsr", 0, 0},
        {{0x0F, 0x08}, k::privileged, "invd", 0, 0},
        {{0x0F, 0x09}, k::privileged, "wbinvd", 0, 0},
        // The trapping instruction and its length: a diagnostic names it, not the next one.
        {{0xCC}, k::software_interrupt, "int3", 1, 3},
        {{0xCE}, k::software_interrupt, "into", 1, 4},
        {{0xCD, 0x40}, k::software_interrupt, "int 0x40", 2, 0x40},
        {{0xCD, 0x0E}, k::software_interrupt, "int 0xe", 2, 14},
        {{0xCD, 0xDE}, k::software_interrupt, "int 0xde", 2, 0xDE},
        {{0xCD}, k::unnamed, nullptr, 0, 0}, // its vector unreadable
        {{0x0F, 0x34}, k::named, "sysenter", 0, 0},
        {{0x0F, 0x05}, k::named, "syscall", 0, 0},
        {{0x0F, 0x33}, k::named, "rdpmc", 0, 0},
        {{0x0F, 0x0B}, k::named, "ud2", 0, 0},
        {{0x90}, k::unnamed, nullptr, 0, 0},
        {{0x87, 0xDB}, k::unnamed, nullptr, 0, 0},
        {{0xC9}, k::unnamed, nullptr, 0, 0},       // leave
        {{0x0F, 0x31}, k::unnamed, nullptr, 0, 0}, // rdtsc
        {{0x66, 0x66}, k::unnamed, nullptr, 0, 0}, // prefixes only
        {{}, k::unnamed, nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        char out[32];
        hv_text t(out, sizeof out);
        const hv_insn insn = hv_insn_decode(c.bytes.data(), c.bytes.size(), &t);
        EXPECT_EQ(insn.kind, c.kind) << (c.name ? c.name : "unnamed");
        EXPECT_STREQ(out, c.name ? c.name : "");
        EXPECT_EQ(insn.length, c.length) << (c.name ? c.name : "unnamed");
        EXPECT_EQ(insn.vector, c.vector) << (c.name ? c.name : "unnamed");
        EXPECT_EQ(hv_is_privileged(c.bytes.data(), c.bytes.size()), c.kind == k::privileged);
    }
}

TEST(HvRulesText, NumbersAndTheCutLine) {
    char out[40];
    hv_text t(out, sizeof out);
    t.hex8(0x1002b4).s(" ").hex(0).s(" ").hex(0xdc).s(" ").dec(0).s(" ").dec(4294967295u);
    EXPECT_STREQ(out, "0x001002b4 0x0 0xdc 0 4294967295");
    EXPECT_FALSE(t.cut);
    char small[8];
    hv_text u(small, sizeof small);
    u.s("abcdefghij");
    EXPECT_TRUE(u.cut);
    EXPECT_STREQ(small, "abcd...");
}

std::string stop(hv_stop how, const hv_event &e, bool user, uint32_t at,
                 std::vector<uint8_t> insn) {
    char out[hv_detail_size];
    hv_text t(out, sizeof out);
    hv_write_stop(t, how, e, user, at, insn.data(), insn.size());
    return out;
}

TEST(HvRulesWording, EachEventAsBothHypervisorsWriteIt) {
    hv_event int3{3, true, false, 0, 0};
    EXPECT_EQ(stop(hv_stop::no_handler, int3, false, 0x1002b4, {0xCC}),
              "software interrupt 3 with no handler (vector 3) in the kernel context at "
              "0x001002b4: int3");
    // INT 14 is no page fault: no error code, no CR2, even if the caller had them.
    hv_event int14{14, true, true, 0x72, 0x1234};
    EXPECT_EQ(stop(hv_stop::no_handler, int14, false, 0x1002eb, {0xCD, 0x0E}),
              "software interrupt 14 with no handler (vector 14) in the kernel context at "
              "0x001002eb: int 0xe");
    hv_event pf{14, false, true, 0x6, 0x400009f1};
    EXPECT_EQ(stop(hv_stop::entering_handler, pf, true, 0x30000000, {0x8B, 0x00}),
              "page fault entering its handler (vector 14, error code 0x6, CR2 0x400009f1) in "
              "the user context at 0x30000000");
    hv_event gp{13, false, true, 0, 0};
    EXPECT_EQ(stop(hv_stop::privileged, gp, true, 0x100040, {0xE4, 0x60}),
              "privileged instruction (vector 13, error code 0x0) in the user context at "
              "0x00100040: in");
    hv_event ud{6, false, false, 0, 0};
    EXPECT_EQ(stop(hv_stop::no_handler, ud, false, 0x1002e7, {0x0F, 0x05}),
              "invalid opcode with no handler (vector 6) in the kernel context at 0x001002e7: "
              "syscall");
    hv_event de{0, false, false, 0, 0};
    EXPECT_EQ(stop(hv_stop::no_handler, de, false, 0x100010, {}),
              "divide error with no handler (vector 0) in the kernel context at 0x00100010");
    hv_event other{17, false, true, 0, 0};
    EXPECT_EQ(stop(hv_stop::no_handler, other, false, 0x100010, {0x90}),
              "exception 17 with no handler (vector 17, error code 0x0) in the kernel context "
              "at 0x00100010");

    char out[hv_detail_size];
    hv_text t(out, sizeof out);
    hv_write_refusal(t, "hv_set_idt_entry", hv_refusal::handler_outside, 0xfc000000, 32, 0x7fffffff,
                     0x100123);
    EXPECT_STREQ(out, "hv_set_idt_entry: handler 0xfc000000 for vector 32 lies outside the "
                      "guest's address space (above 0x7fffffff) (called at 0x00100123)");
    hv_text d(out, sizeof out);
    hv_write_refusal(d, "hv_set_page_directory", hv_refusal::directory_outside, 0x7ffff000,
                     0x2000000, 0, 0x100200);
    EXPECT_STREQ(out, "hv_set_page_directory: directory 0x7ffff000 lies outside guest memory "
                      "(0x2000000 bytes) (called at 0x00100200)");
}

// The longest detail still makes a verdict line of one log line: 254 characters at most.
TEST(HvRulesWording, TheLongestVerdictLineFitsOneLogLine) {
    char why[hv_detail_size];
    hv_text w(why, sizeof why);
    hv_write_why_directory(w, 1007, 0xfffff067, 0xfffff000);
    char out[hv_detail_size];
    hv_text t(out, sizeof out);
    hv_write_unreadable_argument(t, "hv_set_page_directory", 2, 0xfbfffffc, false, 0xfbfffff8, why,
                                 0xfbfffff0);
    const std::string line =
        std::string("guest did not exit (fail: ") + hv_reason_unhandled_fault + ": " + out + ")";
    EXPECT_LE(line.size(), 254u) << line;
    EXPECT_TRUE(t.cut);
    EXPECT_EQ(std::string(out).substr(std::string(out).size() - 3), "...");
}

// MOV r32, CR2 is emulated by all three hypervisors through this one decoder: only the
// register form of 0F 20 with CR2 as its source, and only when all three bytes were read.
TEST(HvRulesInsn, MovFromCr2IsRecognisedInItsRegisterFormOnly) {
    const struct {
        std::vector<uint8_t> bytes;
        int reg;
    } cases[] = {
        {{0x0F, 0x20, 0xD0}, 0},        // mov eax, cr2
        {{0x0F, 0x20, 0xD3}, 3},        // mov ebx, cr2
        {{0x0F, 0x20, 0xD7}, 7},        // mov edi, cr2
        {{0x0F, 0x20, 0xC0}, -1},       // mov eax, cr0
        {{0x0F, 0x20, 0xD8}, -1},       // mov eax, cr3
        {{0x0F, 0x20, 0x10}, -1},       // a memory operand
        {{0x0F, 0x22, 0xD0}, -1},       // mov cr2, eax
        {{0x0F, 0x21, 0xD0}, -1},       // mov eax, dr2
        {{0x0F, 0x20}, -1},             // cut short
        {{0x90, 0x0F, 0x20, 0xD0}, -1}, // not at the address
    };
    for (const auto &c : cases)
        EXPECT_EQ(hv_mov_cr2_register(c.bytes.data(), c.bytes.size()), c.reg)
            << int(c.bytes.size()) << " bytes from " << std::hex << int(c.bytes[0]);
}

} // namespace
