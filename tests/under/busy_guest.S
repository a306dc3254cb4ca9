// A guest that logs one line and then runs for ever without spinning on one instruction:
// only the wall-time budget ends it.
    .text
    .globl _start
_start:
    mov $busy_text, %ecx
    mov $0x0B2F0002, %ebx       // the simulator's log call
    xchg %ebx, %ebx
busy:
    inc %eax
    jmp busy

    .section .rodata
busy_text:
    .asciz "busy for ever"
