/*
 * The real-mode PC test kernel's machine part. Protected mode at 1 MiB calls
 * run_real_mode(), which leaves protected mode through a 16-bit code segment, clears
 * CR0.PE and far-jumps to segment 0x0800 (the low part, linked at 0x8000), and there:
 * reads the BIOS data area with DS = 0 and the vector table as the firmware left it, loads
 * a segment far from its own, takes INT 0x60 through its own vector, calls a BIOS service
 * (INT 0x15, AX 0xBB00, which no BIOS offers), takes a divide error and an invalid opcode
 * through its own vectors, programs the 8259A pair (vectors 0x08 and 0x70) and the 8254
 * and takes three timer interrupts through its own vector 0x08, then lets the firmware's
 * vector 0x08 take three more; then sets CR0.PE, far-jumps back into 32-bit code and
 * returns. Every observation goes to rm_results (realmode_results.h).
 */
#include "realmode_results.h"

#define LOW(x) ((x) - 0x8000) /* an address of the low part as an offset in segment 0x0800 */
#define R(f) LOW(rm_results + f)

    .section .multiboot, "a"
    .balign 4
    .long 0x1BADB002
    .long 0x00000003             /* page-aligned modules, memory information */
    .long -(0x1BADB002 + 0x00000003)

    .section .low, "awx"
    .balign 8
gdt:
    .quad 0
    .quad 0x00CF9A000000FFFF     /* 0x08: flat 32-bit code */
    .quad 0x00CF92000000FFFF     /* 0x10: flat 32-bit data */
    .quad 0x00009A000000FFFF     /* 0x18: 16-bit code, base 0, limit 0xFFFF */
    .quad 0x000092000000FFFF     /* 0x20: 16-bit data, base 0, limit 0xFFFF */
gdt_end:
    .globl gdtr
gdtr:
    .word gdt_end - gdt - 1
    .long gdt
ivt_register:
    .word 0x3FF
    .long 0
saved_esp:
    .long 0
    .globl rm_results
    .balign 4
rm_results:
    .fill RM_SIZE, 1, 0

    .code16
/* In: 16-bit protected mode, CS 0x18. Out: real-address mode in segment 0x0800. */
rm16:
    mov $0x20, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %fs
    mov %ax, %gs
    mov %ax, %ss
    mov %cr0, %eax
    and $0xFFFFFFFE, %eax
    mov %eax, %cr0
    ljmp $0x0800, $LOW(real)
real:
    mov $0x0800, %ax
    mov %ax, %ds
    xor %ax, %ax
    mov %ax, %ss
    mov %ax, %es
    mov $0x7C00, %sp
    mov %cs, R(RM_CS)
    lidt LOW(ivt_register)

    /* DS = 0, a null selector in protected mode, a paragraph here. */
    push %ds
    xor %ax, %ax
    mov %ax, %ds
    mov 0x400, %ax
    pop %ds
    mov %ax, R(RM_BDA_COM1)
    mov %es:(0x08 * 4 + 2), %ax
    mov %ax, R(RM_IVT08_SEG)
    mov %es:(0x15 * 4 + 2), %ax
    mov %ax, R(RM_IVT15_SEG)

    /* A segment far from this one: 0x1000:0x0010 is 0x10010. */
    push %ds
    mov $0x1000, %ax
    mov %ax, %ds
    movw $0xBEEF, 0x10
    mov 0x10, %ax
    pop %ds
    mov %ax, R(RM_FAR_WORD)

    /* The 8259A pair as a BIOS programs it, every line masked. */
    mov $0x11, %al
    out %al, $0x20
    out %al, $0xA0
    mov $0x08, %al
    out %al, $0x21
    mov $0x70, %al
    out %al, $0xA1
    mov $0x04, %al
    out %al, $0x21
    mov $0x02, %al
    out %al, $0xA1
    mov $0x01, %al
    out %al, $0x21
    out %al, $0xA1
    mov $0xFF, %al
    out %al, $0x21
    out %al, $0xA1

    /* INT 0x60 through the kernel's own vector, with IF and CF set. */
    movw $LOW(int60_handler), %es:(0x60 * 4)
    mov %cs, %es:(0x60 * 4 + 2)
    sti
    stc
    mov %sp, R(RM_SP_BEFORE)
    int $0x60
    .globl int60_return
int60_return:
    pushf
    pop %ax
    mov %ax, R(RM_FLAGS_AFTER)
    cli

    /* A BIOS service no BIOS offers. */
    mov $0xBB00, %ax
    clc
    int $0x15
    pushf
    pop %bx
    cli
    mov %bx, R(RM_BIOS_FLAGS)
    mov %ax, R(RM_BIOS_AX)

    /* A divide error and an invalid opcode through the kernel's own vectors 0 and 6. */
    movw $LOW(de_handler), %es:0
    mov %cs, %es:2
    movw $LOW(ud_handler), %es:(6 * 4)
    mov %cs, %es:(6 * 4 + 2)
    xor %bx, %bx
    mov $1, %ax
    xor %dx, %dx
    .globl de_at
de_at:
    div %bx
    .globl ud_at
ud_at:
    ud2

    /* The 8254 at 100 Hz through IRQ 0 to the kernel's own vector 0x08. */
    push %es:(0x08 * 4)
    push %es:(0x08 * 4 + 2)
    movw $LOW(irq0_handler), %es:(0x08 * 4)
    mov %cs, %es:(0x08 * 4 + 2)
    mov $0x34, %al
    out %al, $0x43
    mov $(11932 & 0xFF), %al
    out %al, $0x40
    mov $(11932 >> 8), %al
    out %al, $0x40
    mov $0xFE, %al
    out %al, $0x21
    mov $1000, %cx
1:  incw R(RM_TICK_WAITS)
    sti
    hlt
    cli
    cmpw $3, R(RM_TICKS)
    jae 2f
    loop 1b
2:
    /* The firmware's own vector 0x08 for three more ticks: it must end each interrupt. */
    pop %es:(0x08 * 4 + 2)
    pop %es:(0x08 * 4)
    mov $3, %cx
3:  sti
    hlt
    cli
    loop 3b
    mov $0x0B, %al               /* OCW3: read the in-service register */
    out %al, $0x20
    in $0x20, %al
    xor %ah, %ah
    mov %ax, R(RM_ISR_FW)
    mov $0xFF, %al
    out %al, $0x21

    /* Back to protected mode, as a kernel does: the table, PE, a far jump. */
    lgdtl LOW(gdtr)
    mov %cr0, %eax
    or $1, %eax
    mov %eax, %cr0
    ljmpl $0x08, $pm32_back

/* INT 0x60: records its frame, SP and FLAGS. */
int60_handler:
    mov %sp, R(RM_SP_IN)
    pushf
    pop %ax
    mov %ax, R(RM_FLAGS_IN)
    mov %sp, %bp
    mov 0(%bp), %ax
    mov %ax, R(RM_PUSH_IP)
    mov 2(%bp), %ax
    mov %ax, R(RM_PUSH_CS)
    mov 4(%bp), %ax
    mov %ax, R(RM_PUSH_FLAGS)
    incw R(RM_INT60_COUNT)
    iret

/* Faults: record the IP pushed, step over the 2-byte instruction. */
de_handler:
    mov %sp, %bp
    mov 0(%bp), %ax
    mov %ax, R(RM_DE_IP)
    addw $2, 0(%bp)
    incw R(RM_DE_COUNT)
    iret
ud_handler:
    mov %sp, %bp
    mov 0(%bp), %ax
    mov %ax, R(RM_UD_IP)
    addw $2, 0(%bp)
    incw R(RM_UD_COUNT)
    iret

irq0_handler:
    push %ax
    incw %cs:R(RM_TICKS)
    mov $0x20, %al
    out %al, $0x20
    pop %ax
    iret

/* A word of the kernel's own where the loader's record would be: it must stay. */
    .org 0x9500 - 0x8000
    .globl low_word_at_9500
low_word_at_9500:
    .long 0x5AA5C33C
    .org 0x9600 - 0x8000

    .code32
    .section .text.start, "ax"
    .globl start
/* in: EAX = the loader's magic, EBX = its record. Never returns. */
start:
    mov $boot_stack_top, %esp
    lgdt gdtr
    ljmp $0x08, $1f
1:  mov $0x10, %cx
    mov %cx, %ds
    mov %cx, %es
    mov %cx, %fs
    mov %cx, %gs
    mov %cx, %ss
    push %ebx
    push %eax
    call kernel_main
2:  jmp 2b

    .text
/* void run_real_mode(void): the whole real-mode part; every register kept. */
    .globl run_real_mode
run_real_mode:
    pushal
    mov %esp, saved_esp
    ljmp $0x18, $rm16
pm32_back:
    mov $0x10, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %fs
    mov %ax, %gs
    mov %ax, %ss
    mov saved_esp, %esp
    popal
    ret

/* void outb(uint32_t port, uint32_t value); uint32_t inb(uint32_t port) */
    .globl outb, inb
outb:
    mov 4(%esp), %edx
    mov 8(%esp), %eax
    out %al, %dx
    ret
inb:
    mov 4(%esp), %edx
    xor %eax, %eax
    in %dx, %al
    ret

    .bss
    .balign 16
    .space 16384
boot_stack_top:
