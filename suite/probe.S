// The probes: one access from either context, and the fault handler that resumes them.
//
// A probe saves the callee-saved registers and its stack pointer in suite_resume_esp, then
// makes the access. Handlers never return in this guest protocol, so a faulting access is
// resumed by the handler itself: it records CR2 and its own ESP, puts the probe's stack
// back and leaves through the probe's epilogue with EAX = 1. The user probe enters the user
// context by hv_iret; the only way back to the kernel context is a fault, so after its access
// the user code marks itself done and touches SUITE_DONE_ADDR, which nothing maps. The
// done flag, not CR2, tells the two apart, so that a wrong CR2 shows only where it is
// compared.
#include "hv/hv.h"
#include "suite/suite.h"

    .section .bss.suite_probe, "aw", @nobits
    .balign 4
    .globl suite_fault_cr2, suite_fault_esp, suite_access_esp, suite_read_value
suite_fault_cr2:   .skip 4
suite_fault_esp:   .skip 4
suite_access_esp:  .skip 4
suite_read_value:  .skip 4
suite_resume_esp:  .skip 4 // 0 while no probe runs
suite_user_done:   .skip 4
suite_user_addr:   .skip 4
suite_user_write:  .skip 4
suite_user_value:  .skip 4

    .text

// uint32_t suite_kernel_access(addr, write, value): 0 completed, 1 faulted.
    .globl suite_kernel_access
    .type suite_kernel_access, @function
suite_kernel_access:
    push %ebp
    push %ebx
    push %esi
    push %edi
    mov %esp, suite_resume_esp
    movl $0, suite_user_done
    mov 20(%esp), %ecx
    mov 24(%esp), %edx
    mov 28(%esp), %eax
    mov %esp, suite_access_esp
    test %edx, %edx
    jz 1f
    mov %eax, (%ecx)
    jmp 2f
1:  mov (%ecx), %eax
    mov %eax, suite_read_value
2:  xor %eax, %eax            // SUITE_PROBE_COMPLETED
suite_probe_return:
    movl $0, suite_resume_esp
    pop %edi
    pop %esi
    pop %ebx
    pop %ebp
    ret
    .size suite_kernel_access, . - suite_kernel_access

// uint32_t suite_user_access(addr, write, value, eflags): 0 completed, 1 faulted, 2 hv_iret
// returned. The user code runs on test_user_stack and uses none of it; its traps land on
// test_trap_stack, the 4 KiB above.
    .globl suite_user_access
    .type suite_user_access, @function
suite_user_access:
    push %ebp
    push %ebx
    push %esi
    push %edi
    mov %esp, suite_resume_esp
    movl $0, suite_user_done
    mov 20(%esp), %eax
    mov %eax, suite_user_addr
    mov 24(%esp), %eax
    mov %eax, suite_user_write
    mov 28(%esp), %eax
    mov %eax, suite_user_value
    mov 32(%esp), %ecx
    push $HV_IRET_RESERVED
    push $(test_trap_stack + TEST_STACK_SIZE)
    push $(test_user_stack + TEST_STACK_SIZE)
    push %ecx
    push $suite_user_entry
    call hv_iret
    add $(4 * HV_WORDS_IRET), %esp
    mov $SUITE_PROBE_IRET_RETURNED, %eax
    jmp suite_probe_return
    .size suite_user_access, . - suite_user_access

// Entered by hv_iret in the user context; never returns.
    .type suite_user_entry, @function
suite_user_entry:
    mov suite_user_addr, %ecx
    mov suite_user_value, %eax
    cmpl $0, suite_user_write
    je 1f
    mov %eax, (%ecx)
    jmp 2f
1:  mov (%ecx), %eax
    mov %eax, suite_read_value
2:  movl $1, suite_user_done
    mov SUITE_DONE_ADDR, %eax
    ud2
    .size suite_user_entry, . - suite_user_entry

// Vector 14, entered with nothing pushed, in the kernel context.
    .globl suite_fault_handler
    .type suite_fault_handler, @function
suite_fault_handler:
    mov %esp, suite_fault_esp
    mov %cr2, %eax
    mov %eax, suite_fault_cr2
    mov suite_resume_esp, %ecx
    test %ecx, %ecx
    jz 1f
    mov %ecx, %esp
    mov $SUITE_PROBE_FAULTED, %eax
    cmpl $0, suite_user_done
    je suite_probe_return
    xor %eax, %eax              // SUITE_PROBE_COMPLETED: the user access was made
    jmp suite_probe_return
1:  push %eax
    call suite_stray_fault
    ud2
    .size suite_fault_handler, . - suite_fault_handler
