// The write pass: a marker into every window page, then a check that each reads back.

#include "payload/probe.h"

extern "C" void pagepoke_write_test(void) {
    // Counted before the window is touched: a fault at the first store must find (1, 0).
    test_entries = test_entries + 1;

    for (uint32_t k = 0; k < TEST_WINDOW_PAGES; ++k)
        *pagepoke_probe(k) = k;

    for (uint32_t k = 0; k < TEST_WINDOW_PAGES; ++k)
        pagepoke_check_probe(k, k);

    log_printf("pagepoke: Write test complete");
    tests_completed = tests_completed + 1;
}
