// Hypercalls: arguments as 32-bit words in a block on the stack, EAX = operation, INT 0xDE.
#pragma once

#include "../constant.h"
#include "../x86/registers.h"

// EAX at the entry of a guest boot; EBX then holds the frame count, ECX the highest guest
// virtual address.
#define HV_GUEST_MAGIC KERNEL_U32(0x2C7D0A4B)
// The least highest guest virtual address a hypervisor hands over in ECX: the image maps its
// low 16 MiB at their own addresses.
#define HV_MAXVADDR_LEAST KERNEL_U32(0x00FFFFFF)
// The highest guest virtual address both reference hypervisors hand over unless told
// otherwise, and the most they hand over: each keeps its own area above it.
#define HV_REFERENCE_MAXVADDR KERNEL_U32(0xFBFFFFFF)
#define HV_TRAP_VECTOR 0xDE
#define HV_TRAP_LENGTH 2 // INT 0xDE (CD DE): a hypercall's EIP is this far past the call
// The vector a timer tick is delivered on, when the guest's interrupt flag lets it through.
#define HV_TIMER_VECTOR 0x20

// The operations the test calls (hv_stubs.S has a stub for every number 0 to 12).
#define HV_OP_EXIT 1
#define HV_OP_IRET 2
#define HV_OP_SET_IDT_ENTRY 3
#define HV_OP_SET_PAGE_DIRECTORY 6
#define HV_OP_INVALIDATE_PAGE 7
#define HV_OP_COUNT 13 // operations 0 to 12 have a stub and a row in hv_table.h

// The argument words each operation takes at the caller's ESP: what its stub copies and what
// a hypervisor reads. The operations the test never calls still have their stubs' counts.
#define HV_WORDS_OP0 0
#define HV_WORDS_EXIT 1
#define HV_WORDS_IRET 5
#define HV_WORDS_SET_IDT_ENTRY 3
#define HV_WORDS_OP4 0
#define HV_WORDS_OP5 0
#define HV_WORDS_SET_PAGE_DIRECTORY 2
#define HV_WORDS_INVALIDATE_PAGE 1
#define HV_WORDS_OP8 2
#define HV_WORDS_OP9 1
#define HV_WORDS_OP10 2
#define HV_WORDS_OP11 2
#define HV_WORDS_OP12 5

// The flags of hv_iret's second word that the user context gets: the arithmetic flags and
// IF; the hypervisor sets the rest.
#define HV_IRET_EFLAGS_CHOICE (X86_EFLAGS_ARITHMETIC | X86_EFLAGS_IF)

// The constant words of three calls. The guest always passes these values; a hypervisor
// may check them but needs nothing from them.
#define HV_IDT_ENTRY_PRESENT 1    // third word of hv_set_idt_entry: the gate is installed
#define HV_DIRECTORY_FLAGS_NONE 0 // second word of hv_set_page_directory: no options
#define HV_IRET_RESERVED 0        // fifth word of hv_iret: reserved, zero

#ifndef __ASSEMBLER__
#include <stdint.h>

extern "C" {

uint32_t hv_op0(void);
[[noreturn]] void hv_exit(int status); // 1
uint32_t hv_iret(uint32_t entry, uint32_t eflags, uint32_t user_stack_top, uint32_t trap_stack_top,
                 uint32_t zero);                                                  // 2
uint32_t hv_set_idt_entry(uint32_t vector, void (*handler)(void), uint32_t word); // 3
uint32_t hv_op4(void);
uint32_t hv_op5(void);
uint32_t hv_set_page_directory(uint32_t *directory, uint32_t zero); // 6
uint32_t hv_invalidate_page(uint32_t vaddr);                        // 7
uint32_t hv_op8(uint32_t a, uint32_t b);
uint32_t hv_op9(uint32_t a);
uint32_t hv_op10(uint32_t a, uint32_t b);
uint32_t hv_op11(uint32_t a, uint32_t b);
uint32_t hv_op12(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);

} // extern "C"
#endif
