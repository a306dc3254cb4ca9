/*
 * HLT with interrupts enabled, for the machine's host-boot tests. Each scenario is a label
 * the test starts at; each ends in a HLT the test expects to end the run.
 *   nothing_armed: STI; HLT with the interrupt controllers as the loader left them
 *   timer_masked:  the timer runs, IRQ 0 is masked: nothing can wake the processor
 *   timer_ticks:   three ticks wake three HLTs (the handler counts and sends EOI), then
 *                  CLI; HLT
 * and the same three with a jump to itself instead of the HLT (spin_nothing_armed,
 * spin_timer_masked, spin_timer_ticks: the third tick's handler returns to CLI and a jump
 * to itself at spin_done), which waits for an interrupt as HLT does.
 */
    .intel_syntax noprefix
    .section .text.start, "ax"
    .globl start
start:
    jmp start

    .text
    .globl nothing_armed, timer_masked, timer_ticks, ticks
    .globl spin_nothing_armed, spin_timer_masked, spin_timer_ticks, spin_done
nothing_armed:
    mov esp, offset stack_top
    sti
    hlt
    jmp nothing_armed

timer_masked:
    mov esp, offset stack_top
    mov bl, 0xFF
    call pic_and_timer
    sti
    hlt
    jmp timer_masked

timer_ticks:
    mov esp, offset stack_top
    mov eax, offset tick
    mov [idt + 0x20 * 8], ax
    shr eax, 16
    mov [idt + 0x20 * 8 + 6], ax
    lidt [idt_ptr]
    mov bl, 0xFE
    call pic_and_timer
1:  sti
    hlt
    cmp dword ptr [ticks], 3
    jb 1b
    cli
    hlt

spin_nothing_armed:
    mov esp, offset stack_top
    sti
9:  jmp 9b

spin_timer_masked:
    mov esp, offset stack_top
    mov bl, 0xFF
    call pic_and_timer
    sti
9:  jmp 9b

spin_timer_ticks:
    mov esp, offset stack_top
    mov eax, offset spin_tick
    mov [idt + 0x20 * 8], ax
    shr eax, 16
    mov [idt + 0x20 * 8 + 6], ax
    lidt [idt_ptr]
    mov bl, 0xFE
    call pic_and_timer
    sti
9:  jmp 9b
spin_done:
    cli
9:  jmp 9b

/* The 8259A pair at 0x20/0x28 with master mask BL, and channel 0 at 1000 counts.
 * Clobbers EAX. */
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
    mov al, bl
    out 0x21, al
    mov al, 0xFF
    out 0xA1, al
    mov al, 0x34
    out 0x43, al
    mov al, 0xE8
    out 0x40, al
    mov al, 0x03
    out 0x40, al
    ret

tick:
    push eax
    inc dword ptr [ticks]
    mov al, 0x20
    out 0x20, al
    pop eax
    iretd

/* The tick of spin_timer_ticks: the third returns to spin_done. */
spin_tick:
    push eax
    inc dword ptr [ticks]
    mov al, 0x20
    out 0x20, al
    cmp dword ptr [ticks], 3
    jb 1f
    mov dword ptr [esp + 4], offset spin_done
1:  pop eax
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

    .bss
    .balign 16
    .space 4096
stack_top:
