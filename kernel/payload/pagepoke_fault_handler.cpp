// Vector 14. The only page fault the test expects is the first probe read of the pass that
// hv_iret entered without supervisor rights: by then three passes were entered and the
// first two completed. Any other count means the fault came early.

#include "console/console.h"
#include "hv/hv.h"
#include "payload/payload.h"

extern "C" void pagepoke_fault_handler(void) {
    log_printf("In page fault handler");
    if (test_entries == 3 && tests_completed == 2) {
        log_printf("Pagepoke passed");
        hv_exit(PAGEPOKE_STATUS_PASS);
    }
    log_printf("Pagepoke failed (early page fault)");
    hv_exit(PAGEPOKE_STATUS_EARLY_FAULT);
}
