/*
 * The SMP test kernel's application-processor start: the real-mode trampoline the boot
 * processor copies to a page below 1 MiB (a STARTUP's vector names the page), the 32-bit
 * entry it jumps to, and the locked increment.
 */
    .intel_syntax noprefix

/* Runs at CS = the page >> 4, IP = 0, in real mode, with interrupts as INIT left them
 * (off). Position-independent within its page: every data reference goes through DS = CS.
 * The boot processor fills in ap_trampoline_gdtr (the kernel's GDT) before the STARTUP.
 * Leaves protected mode's flat code selector 0x08 at ap_protected. */
    .text
    .code16
    .globl ap_trampoline, ap_trampoline_end, ap_trampoline_gdtr
ap_trampoline:
    cli
    mov ax, cs
    mov ds, ax
    .att_syntax                 /* a difference of two symbols as the operand */
    lgdt ap_trampoline_gdtr - ap_trampoline
    .intel_syntax noprefix
    mov eax, cr0
    or al, 1
    mov cr0, eax
    .byte 0x66, 0xEA            /* jmp far 0x08:ap_protected, a 32-bit offset */
    .long ap_protected
    .word 0x08
    .balign 4
ap_trampoline_gdtr:
    .word 0
    .long 0
ap_trampoline_end:

/* In protected mode, interrupts off: the kernel's data selectors, a stack of its own by
 * the order in which processors arrive here (ap_arrivals counts them), then ap_main. */
    .code32
ap_protected:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov fs, ax
    mov gs, ax
    mov ss, ax
    mov ecx, 1
    lock xadd [ap_arrivals], ecx  /* ECX: how many arrived before this one */
    cmp ecx, 16
    jae 1f
    lea eax, [ecx + 1]
    shl eax, 14
    lea esp, [ap_stacks + eax]
    push ecx
    call ap_main
1:  cli
    hlt
    jmp 1b

/* void ap_main(uint32_t arrival): the kernel's, never returns. */

/* void lock_inc(volatile uint32_t *counter): one locked increment. */
    .globl lock_inc
    .type lock_inc, @function
lock_inc:
    mov eax, [esp + 4]
    lock inc dword ptr [eax]
    ret
    .size lock_inc, . - lock_inc

/* void wrmsr(uint32_t msr, uint64_t value) */
    .globl wrmsr
    .type wrmsr, @function
wrmsr:
    mov ecx, [esp + 4]
    mov eax, [esp + 8]
    mov edx, [esp + 12]
    wrmsr
    ret
    .size wrmsr, . - wrmsr

    .data
    .balign 4
    .globl ap_arrivals
ap_arrivals:
    .long 0

    .bss
    .balign 16
ap_stacks:
    .space 16384 * 16
