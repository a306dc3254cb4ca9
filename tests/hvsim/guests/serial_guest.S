/*
 * Writes "e9 " to port 0xE9 and "com1\n" to COM1, waiting for the line status to say the
 * transmitter is ready before each byte; then spins. For the program's --serial.
 */
    .intel_syntax noprefix
    .section .multiboot, "a"
    .balign 4
    .long 0x1BADB002, 0, -0x1BADB002

    .section .text.start, "ax"
    .globl start
start:
    mov esi, offset to_e9
1:  lodsb
    test al, al
    jz 2f
    out 0xE9, al
    jmp 1b
2:  mov esi, offset to_com1
3:  mov dx, 0x3FD
4:  in al, dx
    test al, 0x20
    jz 4b
    lodsb
    test al, al
    jz 5f
    mov dx, 0x3F8
    out dx, al
    jmp 3b
5:  jmp 5b

    .rodata
to_e9:   .asciz "e9 "
to_com1: .asciz "com1\n"
