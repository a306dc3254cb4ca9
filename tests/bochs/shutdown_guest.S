// A guest that asks Bochs itself to stop: "Shutdown" written to Bochs's shutdown port
// 0x8900 (the trusting kernel runs it at ring 0, where the port is open). Bochs ends its
// process there, and the road must name that ending rather than fail or wait.
    .text
    .globl _start
_start:
    mov $0x8900, %dx
    mov $word, %esi
next:
    lodsb
    test %al, %al
    jz spin
    out %al, %dx
    jmp next
spin:
    jmp spin

    .section .rodata
word:
    .asciz "Shutdown"
