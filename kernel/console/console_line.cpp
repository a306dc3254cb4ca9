// The console line: characters gather here and every '\n' sends the line to the log.
#include "console/console.h"
#include "console/sinks.h"

extern "C" {

char console_line[CONSOLE_LINE_SIZE];
// Initialised data, not start-up code: the console works before anything has run.
char *console_line_cursor = console_line;

int console_putbyte(int c) {
    const char byte = static_cast<char>(c);
    if (byte == '\n') {
        *console_line_cursor = 0;
        log_printf("%s", console_line);
        console_line_cursor = console_line;
    } else if (console_line_cursor < console_line + CONSOLE_LINE_SIZE - 1) {
        *console_line_cursor++ = byte;
    }
    return static_cast<signed char>(byte);
}

void console_putbytes(const char *bytes, int length) {
    for (; length > 0; --length)
        console_putbyte(*bytes++);
}

int putchar(int c) {
    return static_cast<unsigned char>(console_putbyte(c));
}

int puts(const char *s) {
    for (; *s != 0; ++s)
        putchar(*s);
    putchar('\n');
    return 0;
}

} // extern "C"
