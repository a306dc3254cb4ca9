// The image's outer shell: descriptor tables, boot stack, entry and double-fault routines.
#pragma once

#include "types.h"

// The Multiboot header at the head of the image: the loader is asked for nothing and loads
// the image by its ELF program headers.
#include "multiboot/multiboot_header.h"
#define MULTIBOOT_HEADER_FLAGS 0x00000000

// The stack both start-up paths run on; the double-fault handler moves to its lower half,
// this far below the top, and leaves the upper half to the frames of the interrupted code.
#define BOOT_STACK_SIZE 4096
#define DOUBLE_FAULT_STACK_DROP 0x800

// Screen cells: each character is followed by its attribute byte, and the string ends in a
// zero byte. Neither byte of a cell is ever zero, so strlen gives the length in bytes.
#define BOOT_VGA_ATTRIBUTE 0x0D // light magenta on black

#ifndef __ASSEMBLER__

template <size_t N> struct boot_cell_string { char bytes[2 * (N - 1) + 1]; };

// Interleaves the attribute with the characters of a string literal at compile time.
template <size_t N> constexpr boot_cell_string<N> boot_make_cells(const char (&text)[N]) {
    boot_cell_string<N> cells{};
    for (size_t i = 0; i + 1 < N; ++i) {
        cells.bytes[2 * i] = text[i];
        cells.bytes[2 * i + 1] = BOOT_VGA_ATTRIBUTE;
    }
    return cells;
}

extern "C" {

extern uint8_t boot_stack[BOOT_STACK_SIZE];
void double_fault_entry(void);
// Fills the VGA text screen with copies of a zero-terminated cell string.
void vga_fill_message(const char *cells);

// The head of the image and its three processor tables (boot/tables.S), placed and
// checked by boot/pagepoke.ld.
extern const uint32_t boot_multiboot_header[3];
extern const uint8_t boot_idt[], boot_idt_end[];
extern const uint8_t boot_gdt[], boot_gdt_end[];
extern const uint8_t boot_tss[], boot_tss_end[];

// The fatal texts (boot/messages.cpp).
extern const char boot_double_fault_text[];
extern const boot_cell_string<sizeof("Double fault! ")> boot_double_fault_cells;
extern const boot_cell_string<sizeof("Kernel cannot return()! ")> boot_return_cells;

} // extern "C"
#endif // __ASSEMBLER__
