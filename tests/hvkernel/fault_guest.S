// A guest that does one wrong thing, chosen by EBX (hvkernel's frames=N), so that one
// program covers every row of the bad-guest table. Each case's faulting instruction has
// a global label, which the test looks up to check the address in the diagnostic.
//   0 hlt   1 lgdt   2 mov cr3   3 invlpg   4 lidt   5 ltr         (kernel context)
//   6 cli in the user context entered by hv_iret
//   7 hv_exit with its argument on an unmapped stack
//   8 an unused hypercall (op 4), then hv_exit with what it answered
//   9 an invalid opcode with no handler registered
//  10 a handler for vector 0x20 and STI: the next tick ends the guest with status 32
//  11 the same handler with interrupts disabled through a long loop: status 7 after it
//  12 the translation's TLB rules on tables of its own: status 1 when a changed entry is
//     seen only after hv_invalidate_page, and again only after hv_set_page_directory;
//     2 to 5 name the step that went wrong
//  13 an entry naming a frame outside guest memory, then a read through it
//  14 hv_set_idt_entry from the user context, which only the kernel context may call
//  15 POPF in the user context asking for IF and IOPL 3: at CPL 3 with IOPL 0 it changes
//     neither and does not fault; exits with what it got of the two (0)
//  16 IN in the user context: refused as x86 refuses it at IOPL 0
//  17 INSB in the user context, after other instructions of its block: the same
    .set HV_MAGIC, 0x2C7D0A4B
    .text
    .globl _start
_start:
    cmp $HV_MAGIC, %eax
    jne .
    mov $stack_top, %esp
    cmp $17, %ebx
    ja .
    jmp *cases(,%ebx,4)

    .globl case_hlt, case_lgdt, case_mov_cr3, case_invlpg, case_lidt, case_ltr
    .globl case_user_cli, case_bad_stack, case_unused_op, case_ud2, window_table
case_hlt: hlt
case_lgdt: lgdt table_register
case_mov_cr3: mov %eax, %cr3
case_invlpg: invlpg (%eax)
case_lidt: lidt table_register
do_ltr: mov $0x08, %ax
case_ltr: ltr %ax

to_user:                        // hv_iret(EDX, EFLAGS 2, stack, trap stack, 0)
    push $0
    push $stack_top
    push $user_stack_top
    push $2
    push %edx
    mov $2, %eax
    int $0xDE
    jmp .
user_cli:
    mov $case_user_cli, %edx
    jmp to_user
case_user_cli: cli
    jmp .
user_call:
    mov $in_user_call, %edx
    jmp to_user
in_user_call:
    push $1
    push $in_user_call
    push $0x20
    mov $3, %eax
    .globl case_user_call
case_user_call: int $0xDE
    jmp .
user_popf:
    mov $in_user_popf, %edx
    jmp to_user
in_user_popf:
    push $0x3202
    popf
    pushf
    pop %eax
    and $0x3200, %eax
    push %eax
    call hv_exit
user_in:
    mov $case_user_in, %edx
    jmp to_user
    .globl case_user_in
case_user_in: in $0x60, %al
    jmp .
user_ins:
    mov $in_user_ins, %edx
    jmp to_user
in_user_ins:
    mov $0x60, %dx
    mov $user_stack_top - 16, %edi
    inc %ecx
    .globl case_user_ins
case_user_ins: insb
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
    call hv_exit
    jmp .

case_ud2: ud2

tick_on:
    push $1
    push $tick_handler
    push $0x20
    mov $3, %eax
    int $0xDE                   // hv_set_idt_entry(0x20, tick_handler, 1)
    add $12, %esp
    sti
    jmp .
tick_handler:
    push $32
    call hv_exit

tick_off:
    push $1
    push $tick_handler
    push $0x20
    mov $3, %eax
    int $0xDE
    add $12, %esp
    mov $50000000, %ecx
1:  dec %ecx
    jnz 1b
    push $7
    call hv_exit

// Tables: the low 4 MiB identity-mapped (user, writable), and 0x400000 through
// window_table, entry 0 to FRAME_X at first.
    .set FRAME_X, 0x200000
    .set FRAME_Y, 0x201000
    .set WINDOW, 0x400000
build_tables:
    mov $low_table, %edi
    mov $7, %eax
2:  mov %eax, (%edi)
    add $4, %edi
    add $0x1000, %eax
    cmp $(low_table + 4096), %edi
    jb 2b
    movl $(low_table + 7), directory
    movl $(window_table + 7), directory + 4
    movl $(FRAME_X + 7), window_table
    movl $0x11111111, FRAME_X
    movl $0x22222222, FRAME_Y
    push $0
    push $directory
    mov $6, %eax
    int $0xDE                   // hv_set_page_directory(directory, 0)
    add $8, %esp
    ret

// hv_exit(status), as the image's stub makes the call: the status copied below the return
// address, so that at INT 0xDE the stack pointer addresses it. A road that ends the run at
// the guest's own hv_exit (the reference PC, the runner) finds it by this symbol.
    .globl hv_exit
hv_exit:
    pushl 4(%esp)
    mov $1, %eax
    int $0xDE
    ud2

exit_with:                      // hv_exit(EAX)
    push %eax
    call hv_exit

tlb_rules:
    call build_tables
    mov $2, %eax
    cmpl $0x11111111, WINDOW
    jne exit_with
    movl $(FRAME_Y + 7), window_table   // changed in place, not yet invalidated
    mov $3, %eax
    cmpl $0x11111111, WINDOW
    jne exit_with
    push $WINDOW
    mov $7, %eax
    int $0xDE                   // hv_invalidate_page(WINDOW)
    add $4, %esp
    mov $4, %eax
    cmpl $0x22222222, WINDOW
    jne exit_with
    movl $(FRAME_X + 7), window_table
    push $0
    push $directory
    mov $6, %eax
    int $0xDE                   // the same directory again: every translation goes
    add $8, %esp
    mov $5, %eax
    cmpl $0x11111111, WINDOW
    jne exit_with
    mov $1, %eax
    jmp exit_with

bad_frame:
    call build_tables
    movl $0x7F000003, window_table + 4
    .globl case_bad_frame
case_bad_frame:
    mov WINDOW + 0x1000, %eax
    jmp .

    .section .rodata
    .balign 4
cases:
    .long case_hlt, case_lgdt, case_mov_cr3, case_invlpg, case_lidt, do_ltr
    .long user_cli, bad_stack, case_unused_op, case_ud2, tick_on, tick_off, tlb_rules
    .long bad_frame, user_call, user_popf, user_in, user_ins
table_register:
    .word 0
    .long 0

    .bss
    .balign 4096
directory:
    .skip 4096
low_table:
    .skip 4096
window_table:
    .skip 4096
    .skip 4096
stack_top:
    .skip 4096
user_stack_top:
