// Hypercalls: arguments as 32-bit words in a block on the stack, EAX = operation, INT 0xDE.
#pragma once

#include "types.h"

#define HV_GUEST_MAGIC 0x2C7D0A4Bu
#define HV_TRAP_VECTOR 0xDE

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
