// Vectors 0x20 and 0x21. The test never enables interrupts and enters its last pass with
// IF clear, so a timer or keyboard interrupt here means the hypervisor delivered one all
// the same.

#include "console/console.h"
#include "hv/hv.h"
#include "payload/payload.h"

extern "C" void pagepoke_tick_handler(void) {
    log_printf("Tick called?");
    hv_exit(PAGEPOKE_STATUS_TICK);
}
