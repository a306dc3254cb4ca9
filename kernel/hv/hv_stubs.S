// The hypercall stubs, one per operation.
//
// Every stub: in: its arguments on the stack (cdecl), as 32-bit words
//             out: EAX = the hypervisor's answer
// It copies the arguments into a fresh block below its frame, so that at INT 0xDE the stack
// pointer addresses the first argument and the others follow upwards; EAX holds the
// operation number and no other register carries anything. EBP is saved and restores ESP.
#include "hv/hv.h"

    .text

.macro HV_STUB name, op, nargs
    .globl \name
    .type \name, @function
\name:
    push %ebp
    mov %esp, %ebp
    sub $(4 * \nargs), %esp
    .set .Lhv_arg, 0
    .rept \nargs
    mov (8 + 4 * .Lhv_arg)(%ebp), %eax
    mov %eax, (4 * .Lhv_arg)(%esp)
    .set .Lhv_arg, .Lhv_arg + 1
    .endr
    mov $\op, %eax
    int $HV_TRAP_VECTOR
    .if \op == HV_OP_EXIT
    // The exit never comes back; a guest resumed here faults at once.
    ud2
    .endif
    mov %ebp, %esp
    pop %ebp
    ret
    .size \name, . - \name
.endm

HV_STUB hv_op0, 0, HV_WORDS_OP0
HV_STUB hv_exit, HV_OP_EXIT, HV_WORDS_EXIT
HV_STUB hv_iret, HV_OP_IRET, HV_WORDS_IRET
HV_STUB hv_set_idt_entry, HV_OP_SET_IDT_ENTRY, HV_WORDS_SET_IDT_ENTRY
HV_STUB hv_op4, 4, HV_WORDS_OP4
HV_STUB hv_op5, 5, HV_WORDS_OP5
HV_STUB hv_set_page_directory, HV_OP_SET_PAGE_DIRECTORY, HV_WORDS_SET_PAGE_DIRECTORY
HV_STUB hv_invalidate_page, HV_OP_INVALIDATE_PAGE, HV_WORDS_INVALIDATE_PAGE
HV_STUB hv_op8, 8, HV_WORDS_OP8
HV_STUB hv_op9, 9, HV_WORDS_OP9
HV_STUB hv_op10, 10, HV_WORDS_OP10
HV_STUB hv_op11, 11, HV_WORDS_OP11
HV_STUB hv_op12, 12, HV_WORDS_OP12
