// How a run ends (verdict.h).
#include "verdict.h"

#include "console/console.h"
#include "hvk_log.h"
#include "payload/status.h"
#include "x86/pc_ports.h"
#include "x86/x86.h"

// Ends the run by logging a verdict line, where a guest was meant to run, and handing a code to
// stop, which never returns. The event and refusal endings only write their text into a buffer and
// go on to hvk_end_fault. That way the counts are logged ahead of their verdict as well.
hvk_run_figures hvk_figures;

namespace {

const char *status_meaning(int32_t status) {
    const pagepoke_status_info *info = pagepoke_status_lookup(status);
    return info != nullptr ? info->meaning : "not a status of the paging test";
}

[[noreturn]] void stop(uint32_t code) {
    // An interrupt taken from here on would be a ring-0 trap, which hvk_trap answers by ending the
    // run again with a second verdict.
    x86_disable_interrupts();
    // QEMU's isa-debug-exit ends QEMU here; without the device the write goes nowhere.
    x86_out8(QEMU_DEBUG_EXIT, code);
    // A non-maskable interrupt can still wake the processor from HLT, so it is repeated.
    for (;;)
        __asm__ volatile("cli; hlt");
}

// The counts, and the rule book's note when the guest was handed a page fault above the
// highest address ECX gave it.
void log_counts() {
    const hvk_run_figures &r = hvk_figures;
    hvk_log("hvkernel: %u hypercalls, %u shadow fills, %u deliveries, %u timer ticks", r.hypercalls,
            r.fills, r.deliveries, r.ticks);
    if (r.fault_above_maxvaddr_seen) {
        char note[hv_detail_size];
        hv_text t(note, sizeof note);
        hv_write_window_note(t, r.fault_above_maxvaddr, r.maxvaddr);
        hvk_log("hvkernel: note: %s", note);
    }
}

} // namespace

void hvk_end_exit(int32_t status) {
    log_counts();
    if (status == PAGEPOKE_STATUS_PASS) {
        hvk_log("guest exited with status 1 (pass)");
        stop(HVK_END_PASS);
    }
    hvk_log("guest exited with status %d (fail: %s)", status, status_meaning(status));
    stop(HVK_END_FAIL);
}

void hvk_end_fault(const char *reason, const char *detail) {
    log_counts();
    hvk_log("guest did not exit (fail: %s: %s)", reason, detail);
    stop(HVK_END_FAIL);
}

void hvk_end_event(hv_stop how, const hv_event &e, bool user, uint32_t at, const uint8_t *insn,
                   size_t n) {
    // The buffer can live on this stack because hvk_end_fault never returns.
    char detail[hv_detail_size];
    hv_text t(detail, sizeof detail);
    hv_write_stop(t, how, e, user, at, insn, n);
    hvk_end_fault(hv_reason_unhandled_fault, detail);
}

void hvk_end_refusal(const char *call, hv_refusal what, uint32_t a, uint32_t b, uint32_t c,
                     uint32_t called_at) {
    char detail[hv_detail_size];
    hv_text t(detail, sizeof detail);
    hv_write_refusal(t, call, what, a, b, c, called_at);
    hvk_end_fault(hv_reason_unhandled_fault, detail);
}

void hvk_end_refused(const char *line) {
    // The line goes out alone first and again inside the verdict; the counts are left out, since
    // no guest ran to add to them.
    hvk_log("%s", line);
    hvk_log("guest did not exit (fail: %s: %s)", hv_reason_internal_error, line);
    stop(HVK_END_NO_GUEST);
}

void hvk_end_no_guest(void) {
    stop(HVK_END_NO_GUEST);
}
