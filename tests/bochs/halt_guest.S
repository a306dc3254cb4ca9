// A guest that logs one line and halts with interrupts off: nothing can wake the machine
// again, which Bochs only logs before it runs on, and the road must end the run at once.
    .set SIM_LOG, 0x0B2F0002
    .text
    .globl _start
_start:
    mov $SIM_LOG, %ebx
    mov $halt_text, %ecx
    xor %edx, %edx
    xor %eax, %eax
    .byte 0x87, 0xDB            // XCHG EBX, EBX: the marker
    cli
halt:
    hlt
    jmp halt

    .section .rodata
halt_text:
    .asciz "halting for ever"
