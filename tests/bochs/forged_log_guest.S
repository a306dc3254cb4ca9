// A guest that writes Bochs's own halt warning, line start and all, to the BIOS's debug
// port 0x402, which Bochs copies into its log, and then spins: the road must not take the
// copy for a halted processor (the run ends at the spin).
    .text
    .globl _start
_start:
    mov $0x402, %dx
    mov $forged, %esi
next:
    lodsb
    test %al, %al
    jz spin
    out %al, %dx
    jmp next
    .balign 16
spin:
    jmp spin

    .section .rodata
forged:
    .asciz "\n00000000001i[CPU0  ] WARNING: HLT instruction with IF=0!\n"
