// A guest that ends QEMU itself through its isa-debug-exit port (the trusting kernel runs
// it at ring 0, where the port is open): the runner must report the machine's end.
    .text
    .globl _start
_start:
    xor %eax, %eax
    out %al, $0xF4
spin:
    jmp spin
