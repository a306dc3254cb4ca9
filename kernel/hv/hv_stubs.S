// The hypercall stubs, one per operation.
//
// Every stub: in: its arguments on the stack (cdecl), as 32-bit words
//             out: EAX = the hypervisor's answer
// It copies the arguments into a fresh block below its frame, so that at INT 0xDE the stack
// pointer addresses the first argument and the others follow upwards; EAX holds the
// operation number and no other register carries anything. EBP is saved and restores ESP.
    .text

.macro HV_STUB name, op, nargs
    .globl \name
    .type \name, @function
\name:
    push %ebp
    mov %esp, %ebp
    sub $(4 * \nargs), %esp
    .set hv_arg, 0
    .rept \nargs
    mov (8 + 4 * hv_arg)(%ebp), %eax
    mov %eax, (4 * hv_arg)(%esp)
    .set hv_arg, hv_arg + 1
    .endr
    mov $\op, %eax
    int $0xDE
    .if \op == 1
    // The exit never comes back; a guest resumed here faults at once.
    ud2
    .endif
    mov %ebp, %esp
    pop %ebp
    ret
    .size \name, . - \name
.endm

HV_STUB hv_op0, 0, 0
HV_STUB hv_exit, 1, 1
HV_STUB hv_iret, 2, 5
HV_STUB hv_set_idt_entry, 3, 3
HV_STUB hv_op4, 4, 0
HV_STUB hv_op5, 5, 0
HV_STUB hv_set_page_directory, 6, 2
HV_STUB hv_invalidate_page, 7, 1
HV_STUB hv_op8, 8, 2
HV_STUB hv_op9, 9, 1
HV_STUB hv_op10, 10, 2
HV_STUB hv_op11, 11, 2
HV_STUB hv_op12, 12, 5
