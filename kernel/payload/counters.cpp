// The two counters of the test passes. Only the passes write them (plain increments); the
// handlers read them to tell a pass from a failure. Volatile, because a handler may run
// between any two instructions of a pass and must see every increment already stored.

#include "payload/payload.h"

extern "C" {

volatile int32_t test_entries;
volatile int32_t tests_completed;

} // extern "C"
