/*
 * Writes "e9 " to port 0xE9 and "com1\n" to COM1 (programmed first as a 16550A needs:
 * 8N1, divisor, FIFOs, modem control), waiting for the line status to say the transmitter
 * is ready before each byte; then spins. For the program's --serial.
 */
#include "x86/uart16550.h"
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
2:  mov dx, UART_COM1 + UART_IER
    mov al, UART_IER_NONE
    out dx, al
    mov dx, UART_COM1 + UART_LCR
    mov al, UART_LCR_DLAB
    out dx, al
    mov dx, UART_COM1 + UART_DATA
    mov al, UART_DIVISOR & 0xFF
    out dx, al
    mov dx, UART_COM1 + UART_IER
    mov al, UART_DIVISOR >> 8
    out dx, al
    mov dx, UART_COM1 + UART_LCR
    mov al, UART_LCR_8N1
    out dx, al
    mov dx, UART_COM1 + UART_FCR
    mov al, UART_FCR_ENABLE
    out dx, al
    mov dx, UART_COM1 + UART_MCR
    mov al, UART_MCR_DTR_RTS
    out dx, al
    mov esi, offset to_com1
3:  mov dx, UART_COM1 + UART_LSR
4:  in al, dx
    test al, UART_LSR_THR_EMPTY
    jz 4b
    lodsb
    test al, al
    jz 5f
    mov dx, UART_COM1 + UART_DATA
    out dx, al
    jmp 3b
5:  jmp 5b

    .rodata
to_e9:   .asciz "e9 "
to_com1: .asciz "com1\n"
