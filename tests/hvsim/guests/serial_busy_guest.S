/*
 * Writes "first line\n" and "unfinished" to port 0xE9, then keeps the processor busy in a
 * loop that is no jump to itself, so the run lasts until its budget or until it is stopped
 * from outside. For the program's --serial, which must show the line at once.
 */
    .intel_syntax noprefix
    .section .multiboot, "a"
    .balign 4
    .long 0x1BADB002, 0, -0x1BADB002

    .section .text.start, "ax"
    .globl start
start:
    mov esi, offset text
1:  lodsb
    test al, al
    jz 2f
    out 0xE9, al
    jmp 1b
2:  inc eax
    jmp 2b

    .section .rodata
text:
    .asciz "first line\nunfinished"
