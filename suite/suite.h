// The paging suite: its address map, the probes that make one access and catch its fault,
// and the check table the main routine runs.
//
// Virtual address map (every directory the suite hands over; all other entries not present):
//
//   0x00000000 +---------------------------+ identity, user RW: code, data, stacks, pool
//   0x01000000 +---------------------------+
//              :                           :
//   0x40000000 +---------------------------+ the rights rows: row r at 0x40000000 + r * 4 MiB,
//              | one table each, page 0    | its directory and table entry as the row says
//   0x50000000 +---------------------------+ the frame view: the 1,024 test frames
//              |                           | (16 MiB to 20 MiB), supervisor RW
//   0x54000000 +---------------------------+ the scratch slots, one directory entry and one
//              | ...                       | table each, that the checks remap at will
//   0x7FFFF000   never mapped: the user probe touches it to come back (SUITE_DONE_ADDR)
#pragma once

#include "payload/stacks.h"
#include "types.h"

#define SUITE_DONE_ADDR 0x7FFFF000

// What a probe returns (probe.S): the access completed, it faulted, or hv_iret came back.
#define SUITE_PROBE_COMPLETED 0
#define SUITE_PROBE_FAULTED 1
#define SUITE_PROBE_IRET_RETURNED 2

#ifndef __ASSEMBLER__

#define SUITE_RIGHTS_BASE 0x40000000u
#define SUITE_FRAME_VIEW 0x50000000u
#define SUITE_SLOT_BASE 0x54000000u // slot s at SUITE_SLOT_BASE + s * 4 MiB
#define SUITE_SLOTS 7u
#define SUITE_FRAMES 0x1000000u // the first test frame; 1,024 follow
#define SUITE_FRAME_COUNT 1024u
#define SUITE_PROBE_OFFSET 0x9F1u // inside a page, unaligned: CR2 must name the byte

extern "C" {

// What the fault handler saw; written by suite_fault_handler only.
extern volatile uint32_t suite_fault_cr2;  // CR2 as MOV r32, CR2 read it
extern volatile uint32_t suite_fault_esp;  // ESP at the handler's first instruction
extern volatile uint32_t suite_access_esp; // ESP at a kernel-context access
extern volatile uint32_t suite_read_value; // what the last completed read saw

// One access from the kernel context: 0 it completed, 1 it faulted.
uint32_t suite_kernel_access(uint32_t addr, uint32_t write, uint32_t value);
// One access from the user context, entered through hv_iret with `eflags` on the user
// stack: 0 it completed, 1 it faulted, 2 hv_iret came back.
uint32_t suite_user_access(uint32_t addr, uint32_t write, uint32_t value, uint32_t eflags);
// Vector 14: records CR2 and ESP and resumes the probe that was running.
[[noreturn]] void suite_fault_handler(void);
// A fault with no probe running.
[[noreturn]] void suite_stray_fault(uint32_t cr2);
// Vectors 0x20 and 0x21: the guest never sets its interrupt flag, so any interrupt ends the
// run with the last check failed.
[[noreturn]] void suite_tick_handler(void);

} // extern "C"

// What one check saw: whether its access faulted, CR2 then, or a value; or that hv_iret
// came back instead of entering the user context.
struct suite_observation {
    bool fault = false;
    uint32_t cr2 = 0;
    uint32_t value = 0;
    bool iret_returned = false;
};

// A probe's result as an observation.
inline suite_observation suite_observe(uint32_t result) {
    suite_observation o;
    o.iret_returned = result == SUITE_PROBE_IRET_RETURNED;
    o.fault = result == SUITE_PROBE_FAULTED;
    o.cr2 = suite_fault_cr2;
    o.value = suite_read_value;
    return o;
}

// What one check predicts, and what it compares.
struct suite_prediction {
    enum kind_t : uint8_t {
        value_seen, // no fault, and `value` seen
        page_fault, // a page fault with CR2 = `value`
    } kind;
    uint32_t value;
};

// The state the checks share: the directories and tables main built.
struct suite_world {
    uint32_t *directory;     // the one in force, D1
    uint32_t *second;        // D2: D1's entries, one slot remapped
    uint32_t *rights_tables; // one table per rights row, in row order
    uint32_t *slot_tables[SUITE_SLOTS];
    uint32_t *spare_tables[2]; // tables a check switches a slot entry to
    uint32_t *second_table;    // D2's table for the slot that D1 maps elsewhere
    uint32_t user_eflags;      // EFLAGS for the user context: the kernel's, IF clear
};

// A page of the test frames as the frame view shows it.
inline volatile uint32_t *suite_frame_word(uint32_t frame_index, uint32_t offset) {
    return reinterpret_cast<volatile uint32_t *>(SUITE_FRAME_VIEW + frame_index * PAGE_SIZE +
                                                 offset);
}
inline constexpr uint32_t suite_frame(uint32_t frame_index) {
    return SUITE_FRAMES + frame_index * PAGE_SIZE;
}
// The word main writes into each test frame, at SUITE_PROBE_OFFSET.
inline constexpr uint32_t suite_marker(uint32_t frame_index) {
    return 0xF0000000u | frame_index;
}

// The rights rows (rights.cpp) and the other checks (checks.cpp): each calls `report` once
// per check, in order, with the number the log gives it.
using suite_report_fn = void (*)(const char *text, const suite_prediction &p,
                                 const suite_observation &o);
uint32_t suite_rights_rows(void); // four checks each
void suite_map_rights(suite_world &w);
void suite_run_rights(suite_world &w, suite_report_fn report);
uint32_t suite_check_count(void); // the first check and the table after the rights rows
void suite_map_slots(suite_world &w);
void suite_map_second(suite_world &w); // after D1 is complete
void suite_run_first_check(suite_world &w, suite_report_fn report);
void suite_run_checks(suite_world &w, suite_report_fn report);

#endif
