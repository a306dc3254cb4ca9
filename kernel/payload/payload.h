// The paging test: the kernel main routine and its passes and handlers.
#pragma once

#include "multiboot/multiboot.h"
#include "payload/stacks.h"
#include "payload/status.h"

#define TEST_WINDOW_BASE 0x66800000u
#define TEST_WINDOW_WORDS 0x100000u // 4 MiB: 1024 pages
#define TEST_PROBE_OFFSET 0x9F1u    // deliberately unaligned, never crossing a page

extern "C" {

extern volatile int32_t test_entries;
extern volatile int32_t tests_completed;

// Never returns; the start-up paths ignore a result should it return all the same.
int payload_main(const struct multiboot_info *info, int argc, char **argv, char **envp);
void pagepoke_write_test(void);
void pagepoke_read_test(void);
[[noreturn]] void pagepoke_fault_handler(void);
[[noreturn]] void pagepoke_tick_handler(void);
void reverse_elements(void *base, uint32_t element_size, uint32_t count);

} // extern "C"
