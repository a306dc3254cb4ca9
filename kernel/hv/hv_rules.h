// The rule book of both reference hypervisors (hvsim's built-in one and hvkernel): what a
// diagnostic calls each event and which instruction it blames, and the wording of every diagnostic
// that ends a guest's run, field by field. Both write their diagnostics through these functions
// only, so that the same guest ends with the same verdict line, byte for byte, on every road.
//
// Addresses are written bare ("at 0x001002b4"): hvkernel cannot know the guest's symbols,
// and the line must read the same wherever the guest ran. The reference machine names the
// symbol and the full disassembly in a note of its own beside the verdict.
//
// A verdict line is one log line of the guest protocol, at most 254 characters; every
// detail here is bounded so that "guest did not exit (fail: REASON: DETAIL)" fits whole
// (a longer one is cut the same way on both sides and ends in "...").
#pragma once

// Which vectors push an error code, and the vectors' names, are the processor's
// (x86/vectors.h); this header only says how a diagnostic uses them.
#include "../x86/vectors.h"

#ifndef __ASSEMBLER__

// Beside it, for the host programs that include it by its path.
#include "hv_insn.h"
#include "hv_text.h"

// The end reasons a hypervisor's own diagnosis may give (the reference machine's words, the
// only ones a road takes from a hypervisor's log). internal_error is also the ending of a
// hypervisor kernel that cannot start the guest (a bad command line or module, too little
// memory): its detail says why.
inline constexpr const char *hv_reason_unhandled_fault = "unhandled_fault";
inline constexpr const char *hv_reason_internal_error = "internal_error";

// The longest detail, so that the verdict line with the longest reason fits 254 characters:
// 254 - strlen("guest did not exit (fail: unhandled_fault: ") - strlen(")").
inline constexpr size_t hv_detail_max = 254 - 43 - 1;
inline constexpr size_t hv_detail_size = hv_detail_max + 1;

// The exceptions a diagnostic calls by name; any other vector is "exception N".
inline hv_text &hv_vector_name(hv_text &t, uint32_t vector) {
    if (const char *name = x86_vector_name(vector))
        return t.s(name);
    return t.s("exception ").dec(vector);
}

inline const char *hv_context_name(bool user) {
    return user ? "user" : "kernel";
}

// An event that ends the run. A software interrupt (INT3, INTO, INT n) is called by that
// name, carries no error code and no CR2 (INT 14 is no page fault), and is blamed on the
// trapping instruction itself, not on the one after it; a fault is blamed on the
// instruction that raised it.
struct hv_event {
    uint32_t vector = 0;
    bool software = false;
    bool has_error_code = false;
    uint32_t error_code = 0;
    uint32_t cr2 = 0; // a page fault's (not a software INT 14's)
};

// How the run ends at the event.
enum class hv_stop { no_handler, entering_handler, privileged };

// "WHAT (vector V[, error code 0xE][, CR2 0xA]) in the C context at 0xADDR[: INSN]", WHAT
// one of "privileged instruction", "NAME with no handler", "NAME entering its handler",
// NAME the vector's name or "software interrupt N". insn: the bytes at the address (n up to
// 15, fewer when unreadable), named only when the rule book names that instruction.
inline hv_text &hv_write_stop(hv_text &t, hv_stop stop, const hv_event &e, bool user, uint32_t at,
                              const uint8_t *insn, size_t n) {
    if (stop == hv_stop::privileged)
        t.s("privileged instruction");
    else {
        if (e.software)
            t.s("software interrupt ").dec(e.vector);
        else
            hv_vector_name(t, e.vector);
        t.s(stop == hv_stop::no_handler ? " with no handler" : " entering its handler");
    }
    t.s(" (vector ").dec(e.vector);
    if (e.has_error_code && !e.software)
        t.s(", error code ").hex(e.error_code);
    if (e.vector == X86_VECTOR_PAGE_FAULT && e.has_error_code && !e.software)
        t.s(", CR2 ").hex8(e.cr2);
    t.s(") in the ").s(hv_context_name(user)).s(" context at ").hex8(at);
    char name[24];
    hv_text named(name, sizeof name);
    if (hv_insn_decode(insn, n, &named).kind != hv_insn_kind::unnamed)
        t.s(": ").s(name);
    return t;
}

// Whether the instruction a #GP(0) stopped at is a privileged one: the run then ends,
// whether or not the guest registered a handler for vector 13.
inline bool hv_is_privileged(const uint8_t *insn, size_t n) {
    return hv_insn_decode(insn, n, nullptr).kind == hv_insn_kind::privileged;
}

// MOV r32, CR2 (0F 20 /r with a register operand): the one privileged instruction the
// reference hypervisors emulate, in the kernel context only; it reads the address of the
// last page fault delivered. The register it writes (0 EAX, 1 ECX ... 7 EDI, the ModRM
// order), or -1 for any other bytes; n: how many of the bytes could be read.
inline constexpr uint32_t hv_mov_cr2_length = 3;
constexpr int hv_mov_cr2_register(const uint8_t *insn, size_t n) {
    if (n < hv_mov_cr2_length || insn[0] != 0x0F || insn[1] != 0x20 || (insn[2] & 0xF8) != 0xD0)
        return -1;
    return insn[2] & 7;
}

// The guest's tables name memory outside guest memory. why: one of the two below.
// "page fault at 0xCR2 in the C context at 0xADDR[: INSN]; WHY"
inline hv_text &hv_write_bad_table(hv_text &t, uint32_t cr2, bool user, uint32_t at,
                                   const uint8_t *insn, size_t n, const char *why) {
    t.s("page fault at ").hex8(cr2).s(" in the ").s(hv_context_name(user)).s(" context at ");
    t.hex8(at);
    char name[24];
    hv_text named(name, sizeof name);
    if (hv_insn_decode(insn, n, &named).kind != hv_insn_kind::unnamed)
        t.s(": ").s(name);
    return t.s("; ").s(why);
}
inline hv_text &hv_write_why_directory(hv_text &t, uint32_t index, uint32_t pde, uint32_t table) {
    return t.s("directory entry ")
        .dec(index)
        .s(" (")
        .hex8(pde)
        .s(") names a page table at ")
        .hex8(table)
        .s(" outside guest memory");
}
inline hv_text &hv_write_why_table_entry(hv_text &t, uint32_t page, uint32_t pte, uint32_t pte_at,
                                         uint32_t frame) {
    return t.s("the table entry for ")
        .hex8(page)
        .s(" (")
        .hex8(pte)
        .s(" at ")
        .hex8(pte_at)
        .s(") names frame ")
        .hex8(frame)
        .s(" outside guest memory");
}

// internal_error: a fault through a shadow entry that already allowed the access, again
// and again.
inline hv_text &hv_write_entry_does_not_take(hv_text &t, uint32_t cr2, uint32_t at) {
    return t.s("the shadow entry for ").hex8(cr2).s(" does not take at ").hex8(at);
}

// A hypercall's argument word the calling context cannot read. called_at: the INT 0xDE.
// "NAME: argument I at 0xA is not readable by the C context (stack pointer 0xS[: WHY]) at
// 0xADDR"
inline hv_text &hv_write_unreadable_argument(hv_text &t, const char *call, uint32_t index,
                                             uint32_t word_at, bool user, uint32_t esp,
                                             const char *why, uint32_t called_at) {
    t.s(call).s(": argument ").dec(index).s(" at ").hex8(word_at).s(" is not readable by the ");
    t.s(hv_context_name(user)).s(" context (stack pointer ").hex8(esp);
    if (why != nullptr && why[0] != 0)
        t.s(": ").s(why);
    return t.s(") at ").hex8(called_at);
}

// A hypercall refused: "NAME: WHAT (called at 0xADDR)", WHAT one of the hv_refusal kinds.
enum class hv_refusal {
    user_context,        // an operation only the kernel context may make
    entry_outside,       // hv_iret: a = entry, b = maxvaddr
    user_stack_outside,  // hv_iret: a = the stack top
    trap_stack_outside,  // hv_iret: a = the stack top
    vector_above_255,    // hv_set_idt_entry: a = vector
    handler_outside,     // hv_set_idt_entry: a = handler, b = vector, c = maxvaddr
    directory_unaligned, // hv_set_page_directory: a = directory
    directory_outside,   // hv_set_page_directory: a = directory, b = guest memory bytes
};
inline hv_text &hv_write_refusal(hv_text &t, const char *call, hv_refusal what, uint32_t a,
                                 uint32_t b, uint32_t c, uint32_t called_at) {
    t.s(call).s(": ");
    switch (what) {
    case hv_refusal::user_context:
        t.s("not allowed from the user context");
        break;
    case hv_refusal::entry_outside:
        t.s("entry ").hex8(a).s(" lies outside the guest's address space (above ").hex8(b);
        t.s(")");
        break;
    case hv_refusal::user_stack_outside:
    case hv_refusal::trap_stack_outside:
        t.s(what == hv_refusal::user_stack_outside ? "user" : "trap").s(" stack top ").hex8(a);
        t.s(" lies outside the guest's address space");
        break;
    case hv_refusal::vector_above_255:
        t.s("vector ").dec(a).s(" is above 255");
        break;
    case hv_refusal::handler_outside:
        t.s("handler ").hex8(a).s(" for vector ").dec(b);
        t.s(" lies outside the guest's address space (above ").hex8(c).s(")");
        break;
    case hv_refusal::directory_unaligned:
        t.s("directory ").hex8(a).s(" is not 4 KiB-aligned");
        break;
    case hv_refusal::directory_outside:
        t.s("directory ").hex8(a).s(" lies outside guest memory (").hex(b).s(" bytes)");
        break;
    }
    return t.s(" (called at ").hex8(called_at).s(")");
}

// A note both hypervisors log (not part of the verdict) when the guest took a page fault
// above the highest address ECX handed over: the guest was right to fault there, and a
// reader would otherwise take its status at its usual meaning.
inline hv_text &hv_write_window_note(hv_text &t, uint32_t fault_at, uint32_t maxvaddr) {
    return t.s("the fault at ")
        .hex8(fault_at)
        .s(": the window lies above the highest guest virtual address ")
        .hex8(maxvaddr)
        .s(" handed over in ECX");
}

#endif
