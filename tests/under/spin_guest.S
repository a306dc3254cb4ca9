// A guest that never exits: it logs one line through the simulator's marker and then
// spins, so that only the runner's budget can end its run.
    .set SIM_LOG, 0x0B2F0002
    .text
    .globl _start
_start:
    mov $SIM_LOG, %ebx
    mov $spin_text, %ecx
    xor %edx, %edx
    xor %eax, %eax
    .byte 0x87, 0xDB            // XCHG EBX, EBX: the marker
spin:
    jmp spin

    .section .rodata
spin_text:
    .asciz "spinning for ever"
