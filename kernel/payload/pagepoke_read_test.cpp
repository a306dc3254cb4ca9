// The read pass: after the window table was reversed and every page invalidated, page k
// must show the marker that page 1023 - k was given.
//
// payload_main runs it twice: once by an ordinary call, and once through hv_iret in a
// context without supervisor rights, entered at the first instruction with no return
// address on the stack. In that third pass the first probe read must fault; should it not,
// the pass completes, and returning would pop a word that no caller pushed. So the third
// pass never returns: it reports that the window was readable and ends the guest.

#include "console/console.h"
#include "hv/hv.h"
#include "payload/probe.h"

#define PAGEPOKE_IRET_PASS 3 // the write pass, the called read pass, the entered read pass

extern "C" void pagepoke_read_test(void) {
    test_entries = test_entries + 1;

    for (uint32_t k = 0; k < TEST_WINDOW_PAGES; ++k)
        pagepoke_check_probe(k, TEST_WINDOW_PAGES - 1 - k);

    log_printf("pagepoke: Read test completed");
    tests_completed = tests_completed + 1;

    if (test_entries == PAGEPOKE_IRET_PASS) {
        log_printf("Pagepoke failed (window readable without supervisor rights)");
        hv_exit(PAGEPOKE_STATUS_USER_READ);
    }
}
