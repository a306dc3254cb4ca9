// The image's outer shell: descriptor tables, boot stack, entry and double-fault routines.
#pragma once

#include "types.h"

extern "C" {

extern uint8_t boot_stack[4096];
void double_fault_entry(void);
// Fills the VGA text screen with copies of a zero-terminated cell string.
void vga_fill_message(const char *cells);

} // extern "C"
