// COM1 as a 16550A needs it before the first byte: the registers at their offsets from the
// base port and the values that make it 8 data bits, no parity, one stop bit at
// 115,200 baud, FIFOs on, no interrupts. A UART that is never programmed keeps whatever
// the firmware left (Bochs starts at 5 data bits, and every byte then arrives cut to its
// low five bits); QEMU ignores the line control, so only a real PC shows the fault.
// Plain numbers, so that assembly includes it too.
#pragma once

#define UART_COM1 0x3F8

#define UART_DATA 0 // transmit holding register; divisor low byte with DLAB
#define UART_IER 1  // interrupt enable; divisor high byte with DLAB
#define UART_FCR 2  // FIFO control (write)
#define UART_LCR 3  // line control
#define UART_MCR 4  // modem control
#define UART_LSR 5  // line status
#define UART_LSR_THR_EMPTY 0x20

#define UART_IER_NONE 0x00    // polled: no interrupt
#define UART_LCR_DLAB 0x80    // registers 0 and 1 are the divisor
#define UART_DIVISOR 1        // 115,200 baud from the 1.8432 MHz clock
#define UART_LCR_8N1 0x03     // 8 data bits, no parity, 1 stop bit, DLAB clear
#define UART_FCR_ENABLE 0xC7  // FIFOs on, both cleared, receive trigger at 14 bytes
#define UART_MCR_DTR_RTS 0x03 // the line up; OUT2 clear, so no interrupt reaches the PIC
