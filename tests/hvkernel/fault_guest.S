// A guest that does one wrong thing, chosen by EBX (hvkernel's frames=N), so that one
// program covers every row of the bad-guest table. Each case's faulting instruction has
// a global label, which the test looks up to check the address in the diagnostic.
//   0 hlt   1 lgdt   2 mov cr3   3 invlpg   4 lidt   5 ltr         (kernel context)
//   6 cli in the user context entered by hv_iret
//   7 hv_exit with its argument on an unmapped stack
//   8 an unused hypercall (op 4), then hv_exit with what it answered
//   9 an invalid opcode with no handler registered
    .set HV_MAGIC, 0x2C7D0A4B
    .text
    .globl _start
_start:
    cmp $HV_MAGIC, %eax
    jne .
    mov $stack_top, %esp
    cmp $9, %ebx
    ja .
    jmp *cases(,%ebx,4)

    .globl case_hlt, case_lgdt, case_mov_cr3, case_invlpg, case_lidt, case_ltr
    .globl case_user_cli, case_bad_stack, case_unused_op, case_ud2
case_hlt: hlt
case_lgdt: lgdt table_register
case_mov_cr3: mov %eax, %cr3
case_invlpg: invlpg (%eax)
case_lidt: lidt table_register
do_ltr: mov $0x08, %ax
case_ltr: ltr %ax

to_user:                        // hv_iret(case_user_cli, EFLAGS 2, stack, trap stack, 0)
    push $0
    push $stack_top
    push $user_stack_top
    push $2
    push $case_user_cli
    mov $2, %eax
    int $0xDE
    jmp .
case_user_cli: cli
    jmp .

bad_stack:
    mov $0x7FFF0000, %esp       // beyond guest memory: the boot view maps nothing there
    mov $1, %eax
case_bad_stack: int $0xDE
    jmp .

case_unused_op:
    mov $4, %eax
    int $0xDE
    push %eax                   // hv_exit(the answer)
    mov $1, %eax
    int $0xDE
    jmp .

case_ud2: ud2

    .section .rodata
    .balign 4
cases:
    .long case_hlt, case_lgdt, case_mov_cr3, case_invlpg, case_lidt, do_ltr
    .long to_user, bad_stack, case_unused_op, case_ud2
table_register:
    .word 0
    .long 0

    .bss
    .balign 16
    .skip 4096
stack_top:
    .skip 4096
user_stack_top:
