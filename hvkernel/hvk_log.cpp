// hvkernel's own log lines (hvk_log.h).
#include "hvk_log.h"

#include "console/console.h"
#include "console/sinks.h"
#include "x86/x86.h"

namespace {

constexpr uint32_t com1 = 0x3F8, line_status = 5, transmit_empty = 0x20;

void serial_put(char c) {
    for (int spins = 0; spins < 100000 && !(x86_in8(com1 + line_status) & transmit_empty);
         ++spins) {
    }
    x86_out8(com1, uint8_t(c));
}

} // namespace

void hvk_log(const char *format, ...) {
    char line[LOG_LINE_FORMAT_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log_printf("%s", line);
    for (const char *p = line; *p != 0; ++p)
        serial_put(*p);
    serial_put('\r');
    serial_put('\n');
}
