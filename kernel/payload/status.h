// The paging test's exit statuses, handed to hv_exit, and what each one means. Freestanding
// code, the host unit tests and the reference machine all include this header, so the image
// and every program that reads its verdict share one set.
#pragma once

#include <stdint.h>

// Kept by value: the numbers are part of the guest protocol.
enum pagepoke_status : int32_t {
    PAGEPOKE_STATUS_PASS = 1,
    PAGEPOKE_STATUS_TICK = -10,          // an interrupt on vector 0x20 or 0x21
    PAGEPOKE_STATUS_PROBE_MISSING = -11, // a marker read back wrong
    PAGEPOKE_STATUS_IRET_RETURNED = -12, // hv_iret came back
    PAGEPOKE_STATUS_EARLY_FAULT = -13,   // a page fault before the expected one
    PAGEPOKE_STATUS_USER_READ = -14,     // the window read without supervisor rights
};

// One status with the texts a verdict needs. Only the host side reads the table; the image
// never refers to it, so it takes no room there.
struct pagepoke_status_info {
    int32_t status;
    const char *name;    // a short name for tables and reports
    const char *meaning; // what the image reports, as a verdict says it
    // The log line the image writes just before it hands the status over; a printf format
    // where the line carries values.
    const char *last_line;
};

inline constexpr pagepoke_status_info pagepoke_statuses[] = {
    {PAGEPOKE_STATUS_PASS, "pass", "pass", "Pagepoke passed"},
    {PAGEPOKE_STATUS_TICK, "tick", "a timer interrupt reached the guest", "Tick called?"},
    {PAGEPOKE_STATUS_PROBE_MISSING, "probe-missing", "a probe value was missing",
     "Value written to page %lx did not appear (%d != %d)"},
    {PAGEPOKE_STATUS_IRET_RETURNED, "iret-returned", "hv_iret returned", "HV iret returned"},
    {PAGEPOKE_STATUS_EARLY_FAULT, "early-fault", "an early page fault",
     "Pagepoke failed (early page fault)"},
    {PAGEPOKE_STATUS_USER_READ, "user-read", "the window was readable without supervisor rights",
     "Pagepoke failed (window readable without supervisor rights)"},
};

inline constexpr uint32_t pagepoke_status_count =
    sizeof(pagepoke_statuses) / sizeof(pagepoke_statuses[0]);

// The entry for `status`, or a null pointer for a value the test never hands over.
inline constexpr const pagepoke_status_info *pagepoke_status_lookup(int32_t status) {
    for (uint32_t i = 0; i < pagepoke_status_count; ++i)
        if (pagepoke_statuses[i].status == status)
            return &pagepoke_statuses[i];
    return nullptr;
}

static_assert(pagepoke_status_count == 6);

// The log of a passing run, line by line, and the least guest memory the test runs in (its
// window's frames lie at 16-20 MiB). Host-only like the table above: a verdict of status 1
// counts as a pass only when the log holds these lines in this order, so that a hypervisor
// that calls hv_exit(1) itself, without running the test, cannot pass.
inline constexpr const char *pagepoke_passing_log[] = {
    "Well, here I am!",
    "Starting pagepoke",
    "Setting up page directory",
    "Setting up IDT",
    "pagepoke: Write test complete",
    "pagepoke: Read test completed",
    "In page fault handler",
    "Pagepoke passed",
};
inline constexpr uint64_t pagepoke_least_memory = 20ull << 20;

static_assert(sizeof(pagepoke_passing_log) / sizeof(pagepoke_passing_log[0]) == 8);
static_assert(pagepoke_status_lookup(PAGEPOKE_STATUS_USER_READ)->status == -14);
