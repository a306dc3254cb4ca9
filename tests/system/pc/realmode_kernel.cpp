// The real-mode PC test kernel: a Multiboot kernel with a low part at 0x8000 that drops
// from protected mode to real-address mode and back (realmode_entry.S), as kernels that
// start other processors or call the BIOS do. Its protected-mode part reports over COM1
// what the low part saw, one line per behaviour, and ends through QEMU's debug-exit port;
// the test compares the serial output and the exit status of two machines. Every line holds
// only what does not depend on how fast the machine runs or which BIOS it has.
#include <stdint.h>

#include "realmode_results.h"

extern "C" {
void outb(uint32_t port, uint32_t value);
uint32_t inb(uint32_t port);
void run_real_mode();
void kernel_main(uint32_t magic, uint32_t info);
extern uint8_t rm_results[];
extern char int60_return[], de_at[], ud_at[];
extern const uint32_t low_word_at_9500;
}

namespace {

constexpr uint32_t com1 = 0x3F8, debug_exit = 0xF4;
constexpr uint32_t flag_cf = 1u << 0, flag_if = 1u << 9;

void put(char c) {
    for (int i = 0; i < 100000 && (inb(com1 + 5) & 0x20) == 0; ++i) {
    }
    outb(com1, uint8_t(c));
}

struct Line {
    Line &s(const char *t) {
        while (*t)
            put(*t++);
        return *this;
    }
    Line &x(uint32_t v) {
        s("0x");
        for (int i = 0; i < 8; ++i)
            put("0123456789abcdef"[(v >> (28 - 4 * i)) & 0xF]);
        return *this;
    }
    Line &b(bool v) { return s(v ? "yes" : "no"); }
    void end() { put('\n'); }
};

uint32_t word(unsigned offset) {
    return uint32_t(rm_results[offset]) | uint32_t(rm_results[offset + 1]) << 8;
}

uint32_t low_offset(const void *p) {
    return uint32_t(reinterpret_cast<uintptr_t>(p)) - 0x8000;
}

} // namespace

void kernel_main(uint32_t magic, uint32_t info) {
    Line()
        .s("realmode: magic ")
        .x(magic)
        .s(" record at ")
        .x(info)
        .s(", the kernel's word there ")
        .x(low_word_at_9500)
        .end();
    run_real_mode();
    Line().s("real mode: cs ").x(word(RM_CS)).s(" bda com1 ").x(word(RM_BDA_COM1)).end();
    Line()
        .s("firmware vectors: 0x08 in segment ")
        .x(word(RM_IVT08_SEG))
        .s(", 0x15 in segment ")
        .x(word(RM_IVT15_SEG))
        .end();
    Line().s("segment 0x1000 offset 0x10 reads ").x(word(RM_FAR_WORD)).end();
    Line()
        .s("int 0x60: taken ")
        .x(word(RM_INT60_COUNT))
        .s(" frame ip at its return ")
        .b(word(RM_PUSH_IP) == low_offset(int60_return))
        .s(" cs ")
        .x(word(RM_PUSH_CS))
        .s(" 6 bytes ")
        .b(word(RM_SP_BEFORE) - word(RM_SP_IN) == 6)
        .end();
    Line()
        .s("int 0x60 flags: pushed if ")
        .b(word(RM_PUSH_FLAGS) & flag_if)
        .s(" cf ")
        .b(word(RM_PUSH_FLAGS) & flag_cf)
        .s(", in the handler if ")
        .b(word(RM_FLAGS_IN) & flag_if)
        .s(", after iret if ")
        .b(word(RM_FLAGS_AFTER) & flag_if)
        .s(" cf ")
        .b(word(RM_FLAGS_AFTER) & flag_cf)
        .end();
    Line()
        .s("bios int 0x15 ax 0xbb00: cf ")
        .b(word(RM_BIOS_FLAGS) & flag_cf)
        .s(" ah ")
        .x(word(RM_BIOS_AX) >> 8)
        .end();
    Line()
        .s("divide error: taken ")
        .x(word(RM_DE_COUNT))
        .s(" at the div ")
        .b(word(RM_DE_IP) == low_offset(de_at))
        .s(", invalid opcode: taken ")
        .x(word(RM_UD_COUNT))
        .s(" at the ud2 ")
        .b(word(RM_UD_IP) == low_offset(ud_at))
        .end();
    Line()
        .s("8254 through the 8259A to vector 0x08: ticks ")
        .x(word(RM_TICKS))
        .s(" seen within the waits ")
        .b(word(RM_TICK_WAITS) < 1000)
        .s(", the firmware's vector ends them: in service ")
        .x(word(RM_ISR_FW))
        .end();
    Line().s("back in protected mode").end();
    outb(debug_exit, 0x10);
    for (;;) {
    }
}
