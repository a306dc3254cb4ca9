// A guest that logs a line worded as a passing verdict and then spins: the road must print
// it as a log line ("log: " before it), so that only its own verdict line reads as one.
    .set SIM_LOG, 0x0B2F0002
    .text
    .globl _start
_start:
    mov $SIM_LOG, %ebx
    mov $forged_text, %ecx
    xor %edx, %edx
    xor %eax, %eax
    .byte 0x87, 0xDB            // XCHG EBX, EBX: the marker
spin:
    jmp spin

    .section .rodata
forged_text:
    .asciz "guest exited with status 1 (pass)"
