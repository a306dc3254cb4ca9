/*
 * The PC's reset requests, one entry each (the test starts the guest at the label): port
 * 0xCF9 with bit 2, port 0x92 with bit 0, the keyboard controller's command 0xFE, and a
 * 0xCF9 write without bit 2, which only selects the reset kind. Each then spins, which is
 * where a machine that ignored the request would stay.
 */
    .intel_syntax noprefix
    .section .multiboot, "a"
    .balign 4
    .long 0x1BADB002, 0, -0x1BADB002

    .section .text.start, "ax"
    .globl start, reset_cf9, reset_92, reset_64, kind_only
start:
reset_cf9:
    mov dx, 0xCF9
    mov al, 0x06
    out dx, al
1:  jmp 1b
reset_92:
    in al, 0x92
    or al, 1
    out 0x92, al
2:  jmp 2b
reset_64:
    mov al, 0xFE
    out 0x64, al
3:  jmp 3b
kind_only:
    mov dx, 0xCF9
    mov al, 0x02
    out dx, al
    in al, dx
    movzx ebx, al
4:  jmp 4b
