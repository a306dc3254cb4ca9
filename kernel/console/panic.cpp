// The fatal stop. The message goes out twice, straight to the log and through the console
// line, so it survives whichever route is still working.
#include "console/console.h"
#include "x86/spin.h"
#include "x86/x86.h"

extern "C" [[noreturn]] void panic(const char *format, ...) {
    x86_disable_interrupts();

    va_list args;
    va_start(args, format);
    log_vprintf(format, args);
    va_end(args);

    va_start(args, format);
    vprintf(format, args);
    va_end(args);

    // Ends the console line, so that it is logged too, behind whatever it already held.
    printf("\n");
    KERNEL_SPIN_FOREVER();
}
