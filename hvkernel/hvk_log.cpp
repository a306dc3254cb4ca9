// hvkernel's own log lines (hvk_log.h).
#include "hvk_log.h"

#include "console/console.h"
#include "console/sinks.h"
#include "x86/uart16550.h"
#include "x86/x86.h"

namespace {

// Zero at start, so the first byte sent through serial_put programs the port.
bool serial_ready;

// Once, before the first byte: line control, divisor, FIFOs and modem control.
void serial_init() {
    x86_out8(UART_COM1 + UART_IER, UART_IER_NONE);
    x86_out8(UART_COM1 + UART_LCR, UART_LCR_DLAB);
    // With DLAB set, the data and interrupt-enable registers take the divisor's low and high
    // bytes; the 8N1 write below clears DLAB again.
    x86_out8(UART_COM1 + UART_DATA, UART_DIVISOR & 0xFF);
    x86_out8(UART_COM1 + UART_IER, UART_DIVISOR >> 8);
    x86_out8(UART_COM1 + UART_LCR, UART_LCR_8N1);
    x86_out8(UART_COM1 + UART_FCR, UART_FCR_ENABLE);
    x86_out8(UART_COM1 + UART_MCR, UART_MCR_DTR_RTS);
    serial_ready = true;
}

void serial_put(char c) {
    if (!serial_ready)
        serial_init();
    // The wait is bounded, so an absent or stuck port costs time but cannot hang the kernel; the
    // byte is then written regardless.
    for (int spins = 0; spins < 100000 && !(x86_in8(UART_COM1 + UART_LSR) & UART_LSR_THR_EMPTY);
         ++spins) {
    }
    x86_out8(UART_COM1 + UART_DATA, uint8_t(c));
}

} // namespace

void hvk_log(const char *format, ...) {
    char line[LOG_LINE_FORMAT_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Passed as an argument, so a percent sign in the finished line is not formatted again.
    log_printf("%s", line);
    for (const char *p = line; *p != 0; ++p)
        serial_put(*p);
    serial_put('\r');
    serial_put('\n');
}
