// The paging suite's exit statuses, handed to hv_exit, and what each one means. The suite
// image, the host unit tests and the reference machine include this header, so the image
// and every program that reads its verdict share one set.
#pragma once

#include <stdint.h>

#include "../kernel/payload/status.h" // a pass is the same status for both images

// Kept by value: the numbers are part of the guest protocol. They stay clear of the paging
// test's -10 to -14, so that a status alone says which image gave it.
enum suite_status : int32_t {
    SUITE_STATUS_PASS = PAGEPOKE_STATUS_PASS,
    SUITE_STATUS_CHECK_FAILED = -20, // at least one check logged "not ok"
    SUITE_STATUS_STRAY_FAULT = -21,  // a page fault while no check was running
    SUITE_STATUS_SHORT_SPACE = -22,  // ECX ends the guest's addresses below the suite's map
    SUITE_STATUS_SHORT_MEMORY = -23, // EBX counts fewer frames than the test frames need
};

// A symbol only the suite defines: how host programs tell its ELF file from the plain
// image's.
#define SUITE_IMAGE_SYMBOL "suite_fault_handler"

// The suite's first log line and its summary; a passing run logs the first line, the plan
// "1..N", "ok 1 - ..." to "ok N - ..." and the summary with N of N. Host programs hold a
// status 1 to that (hvsim/result/verdict.cpp), so that hv_exit(1) alone is no pass.
#define SUITE_FIRST_LINE "pagepoke-suite: paging checks"
#define SUITE_SUMMARY_FORMAT "suite: %d of %d checks passed"

// The least guest memory the suite runs in: its test frames lie at 16-20 MiB.
inline constexpr uint64_t suite_least_memory = 20ull << 20;

// One status with the texts a verdict needs. Only the host side reads the table.
struct suite_status_info {
    int32_t status;
    const char *name;      // a short name for tables and reports
    const char *meaning;   // what the suite reports, as a verdict says it
    const char *last_line; // the log line written just before the status (a printf format)
};

inline constexpr suite_status_info suite_statuses[] = {
    {SUITE_STATUS_PASS, "pass", "pass", SUITE_SUMMARY_FORMAT},
    {SUITE_STATUS_CHECK_FAILED, "check-failed", "a paging check failed", SUITE_SUMMARY_FORMAT},
    {SUITE_STATUS_STRAY_FAULT, "stray-fault", "a page fault outside any check",
     "suite: page fault at CR2 %08x outside any check"},
    {SUITE_STATUS_SHORT_SPACE, "short-space",
     "the highest guest virtual address lies below the suite's address map",
     "suite: the highest guest virtual address %08x lies below the suite's map (%08x)"},
    {SUITE_STATUS_SHORT_MEMORY, "short-memory",
     "the guest's frames end below the suite's test frames",
     "suite: %d frames (EBX) end below the suite's test frames (%d)"},
};

inline constexpr uint32_t suite_status_count = sizeof(suite_statuses) / sizeof(suite_statuses[0]);

// The entry for `status`, or a null pointer for a value the suite never hands over.
inline constexpr const suite_status_info *suite_status_lookup(int32_t status) {
    for (uint32_t i = 0; i < suite_status_count; ++i)
        if (suite_statuses[i].status == status)
            return &suite_statuses[i];
    return nullptr;
}

static_assert(suite_status_count == 5);
static_assert(suite_status_lookup(SUITE_STATUS_STRAY_FAULT)->status == -21);
