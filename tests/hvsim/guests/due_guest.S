/*
 * The machine's "only when due" paths, for the host-boot tests. Each scenario is a label the
 * test starts at; each ends in CLI; HLT.
 *   pending_at_sti:   IRQ 0 rises while IF is clear; it is taken once STI sets IF
 *   pending_at_popf:  the same, IF set by POPF
 *   long_blocks:      the timer ticks every 840 instructions while a loop of blocks of
 *                     300 instructions runs: each tick falls inside a block
 */
    .intel_syntax noprefix
    .section .text.start, "ax"
    .globl start
start:
    jmp start

    .text
    .globl pending_at_sti, pending_at_sti_next, pending_at_popf, pending_at_popf_next
    .globl long_blocks, ticks, taken_at, before_if
pending_at_sti:
    call set_up
    mov bx, 1000
    call pic_and_timer
    call wait_with_if_clear
    sti
pending_at_sti_next:
    nop
    nop
    cli
    hlt

pending_at_popf:
    call set_up
    mov bx, 1000
    call pic_and_timer
    call wait_with_if_clear
    pushfd
    or dword ptr [esp], 0x200
    popfd
pending_at_popf_next:
    nop
    nop
    cli
    hlt

long_blocks:
    call set_up
    mov bx, 10
    call pic_and_timer
    sti
    mov ecx, 2000
1:  .rept 300
    nop
    .endr
    dec ecx
    jnz 1b
    cli
    hlt

/* Stack and IDT with the tick at vector 0x20; IF clear. */
set_up:
    pop edx
    cli
    mov esp, offset stack_top
    mov eax, offset tick
    mov [idt + 0x20 * 8], ax
    shr eax, 16
    mov [idt + 0x20 * 8 + 6], ax
    lidt [idt_ptr]
    jmp edx

/* Far longer than a tick with IF clear, then the ticks taken so far into before_if. */
wait_with_if_clear:
    mov ecx, 300000
1:  dec ecx
    jnz 1b
    mov eax, [ticks]
    mov [before_if], eax
    ret

/* The 8259A pair at 0x20/0x28, only IRQ 0 unmasked, and channel 0 as a rate generator of
 * BX counts. Clobbers EAX. */
pic_and_timer:
    mov al, 0x11
    out 0x20, al
    out 0xA0, al
    mov al, 0x20
    out 0x21, al
    mov al, 0x28
    out 0xA1, al
    mov al, 4
    out 0x21, al
    mov al, 2
    out 0xA1, al
    mov al, 1
    out 0x21, al
    out 0xA1, al
    mov al, 0xFE
    out 0x21, al
    mov al, 0xFF
    out 0xA1, al
    mov al, 0x34
    out 0x43, al
    mov al, bl
    out 0x40, al
    mov al, bh
    out 0x40, al
    ret

/* Counts the tick and keeps the address the first one interrupted. */
tick:
    push eax
    inc dword ptr [ticks]
    cmp dword ptr [taken_at], 0
    jne 1f
    mov eax, [esp + 4]
    mov [taken_at], eax
1:  mov al, 0x20
    out 0x20, al
    pop eax
    iretd

    .data
    .balign 8
idt:
    .fill 32, 8, 0
    .word 0                      /* vector 0x20: the tick (its offset set at run time) */
    .word 0x10
    .word 0x8E00
    .word 0
idt_end:
idt_ptr:
    .word idt_end - idt - 1
    .long idt
ticks: .long 0
taken_at: .long 0
before_if: .long 0xFFFFFFFF

    .bss
    .balign 16
    .space 4096
stack_top:
