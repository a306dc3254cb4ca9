// How a run ends: the verdict line in the reference machine's words, the counts, then the
// machine stops.
#pragma once

#include "types.h"

// The stop codes written to QEMU's isa-debug-exit port (QEMU exits with code * 2 + 1).
#define HVK_END_PASS 0     // the guest exited with status 1
#define HVK_END_FAIL 1     // any other end of the guest
#define HVK_END_NO_GUEST 2 // nothing was run: the command line, the module, hvbug=list

// "guest exited with status S (pass)" or "(fail: meaning)".
[[noreturn]] void hvk_end_exit(int32_t status);
// "guest did not exit (fail: REASON: detail)"; reason as the reference machine names it
// ("unhandled_fault", "internal_error").
[[noreturn]] void hvk_end_fault(const char *reason, const char *detail);
// No guest could be started: logs `line` ("hvkernel: why"), then the verdict line
// "guest did not exit (fail: internal_error: LINE)", so that every road ends failing.
[[noreturn]] void hvk_end_refused(const char *line);
// No guest ran, and none was meant to (hvbug=list).
[[noreturn]] void hvk_end_no_guest(void);

// The figures of the run, logged before the verdict.
extern uint32_t hvk_hypercalls, hvk_ticks, hvk_deliveries;
