// How a run ends: the figures of the run, the verdict line in the reference machine's words,
// then the machine stops. Every part of hvkernel may end the run here; this part calls none
// of them.
#pragma once

#include "hv/hv_rules.h"
#include "types.h"

// The stop codes written to QEMU's isa-debug-exit port (QEMU exits with code * 2 + 1).
#define HVK_END_PASS 0     // the guest exited with status 1
#define HVK_END_FAIL 1     // any other end of the guest
#define HVK_END_NO_GUEST 2 // nothing was run: the command line, the module, hvbug=list

// The figures of the run, counted where they happen and logged before the verdict.
struct hvk_run_figures {
    uint32_t hypercalls, fills, deliveries, ticks;
    // The first page fault delivered above the highest address ECX handed over, for the
    // rule book's note at the end.
    bool fault_above_maxvaddr_seen;
    uint32_t fault_above_maxvaddr, maxvaddr;
};
extern hvk_run_figures hvk_figures;

// "guest exited with status S (pass)" or "(fail: meaning)".
[[noreturn]] void hvk_end_exit(int32_t status);
// "guest did not exit (fail: REASON: detail)"; reason as the reference machine names it
// ("unhandled_fault", "internal_error").
[[noreturn]] void hvk_end_fault(const char *reason, const char *detail);
// The run ends at the event, in the rule book's words: blamed on the instruction at `at`,
// whose first bytes (n of them, fewer when unreadable) are `insn`.
[[noreturn]] void hvk_end_event(hv_stop how, const hv_event &e, bool user, uint32_t at,
                                const uint8_t *insn, size_t n);
// A hypercall refused, in the rule book's words (hv_write_refusal); called_at: its INT.
[[noreturn]] void hvk_end_refusal(const char *call, hv_refusal what, uint32_t a, uint32_t b,
                                  uint32_t c, uint32_t called_at);
// No guest could be started: logs `line` ("hvkernel: why"), then the verdict line
// "guest did not exit (fail: internal_error: LINE)", so that every road ends failing.
[[noreturn]] void hvk_end_refused(const char *line);
// No guest ran, and none was meant to (hvbug=list).
[[noreturn]] void hvk_end_no_guest(void);
