// The trap entries: every vector the hypervisor answers saves the interrupted context as a
// struct hvk_frame (hvk.h) on the ring-0 stack and calls hvk_trap(frame), which may change
// the frame; the context the frame then describes is resumed with IRET.
#include "hv/hv.h"
#include "layout.h"
#include "x86/vectors.h"

// The entry hvk_trap_NAME for `vector` (NAME: the vector's number, or "hypercall").
.macro TRAP vector, name
    .globl hvk_trap_\name
hvk_trap_\name:
    .if X86_VECTOR_HAS_ERROR_CODE(\vector)
    .else
    pushl $0                    // the processor pushed no error code
    .endif
    pushl $\vector
    jmp hvk_trap_common
.endm

    .text
    .irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19
    TRAP \v, \v
    .endr
    .irp v, 32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47
    TRAP \v, \v
    .endr
    TRAP HV_TRAP_VECTOR, hypercall

// The stack here: vector, error code, then what the processor pushed (EIP, CS, EFLAGS,
// and ESP, SS from a guest context). The guest's segment registers are saved and the
// hypervisor's flat data selector loaded, since a guest may leave any selector it is
// allowed to use in them.
hvk_trap_common:
    pushal
    pushl %ds
    pushl %es
    pushl %fs
    pushl %gs
    movl $HVK_DATA_SEL, %eax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    pushl %esp
    call hvk_trap
    addl $4, %esp
hvk_frame_resume:
    popl %gs
    popl %fs
    popl %es
    popl %ds
    popal
    addl $8, %esp               // vector and error code
    iret

// hvk_resume(const struct hvk_frame *frame): enters the context the frame describes; it
// must be a guest context (the frame holds ESP and SS). Does not return.
    .globl hvk_resume
    .type hvk_resume, @function
hvk_resume:
    movl 4(%esp), %esp
    jmp hvk_frame_resume
    .size hvk_resume, . - hvk_resume

// The gate table that hvk_tables_init walks: vector, entry, pairs ending in 0xFFFFFFFF.
    .section .rodata
    .balign 4
    .globl hvk_trap_entries
hvk_trap_entries:
    .irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19
    .long \v, hvk_trap_\v
    .endr
    .irp v, 32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47
    .long \v, hvk_trap_\v
    .endr
    .long HV_TRAP_VECTOR, hvk_trap_hypercall
    .long 0xFFFFFFFF, 0
