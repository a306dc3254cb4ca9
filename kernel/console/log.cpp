// The simulation log proper: one call, one line, one simulator call.
#include "console/console.h"
#include "console/sinks.h"
#include "sim/sim.h"

extern "C" {

// Everything stays on the stack, so handlers may log at any time. Text beyond 254
// characters is cut without a mark.
void log_vprintf(const char *format, va_list args) {
    char line[LOG_LINE_FORMAT_SIZE];
    vsnprintf(line, sizeof line, format, args);
    sim_log_line(line);
}

void log_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_vprintf(format, args);
    va_end(args);
}

} // extern "C"
