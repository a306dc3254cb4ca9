// CPU, port and interrupt-controller helpers. Each wraps one instruction or a short fixed
// sequence and keeps no state.
#pragma once

#include "types.h"

#define X86_KERNEL_CS 0x10
#define X86_KERNEL_DS 0x18
#define X86_TSS_SEL 0x08
#define X86_EFLAGS_IF 0x200u
#define X86_CR0_EM 0x4u

extern "C" {

// Loads GDTR, far-jumps to reload CS with 0x10 and loads DS, ES, FS, GS, SS with 0x18.
void x86_load_gdt(uint32_t base, uint32_t limit);
void x86_load_idt(uint32_t base, uint32_t limit);
uint32_t x86_gdt_base(void);
uint32_t x86_idt_base(void);
void x86_disable_interrupts(void);
void x86_enable_interrupts(void);
uint64_t x86_read_tsc(void);

uint32_t x86_in8(uint32_t port);
uint32_t x86_in16(uint32_t port);
uint32_t x86_in32(uint32_t port);
void x86_out8(uint32_t port, uint32_t value);
void x86_out16(uint32_t port, uint32_t value);
void x86_out32(uint32_t port, uint32_t value);
void x86_io_delay(void);

uint32_t x86_get_cr0(void);
uint32_t x86_get_cr2(void);
uint32_t x86_get_cr3(void);
uint32_t x86_get_cr4(void);
void x86_set_cr0(uint32_t value); // also reloads CS through a far jump
void x86_set_cr2(uint32_t value);
void x86_set_cr3(uint32_t value);
void x86_set_cr4(uint32_t value);
uint32_t x86_get_eflags(void);
void x86_set_eflags(uint32_t value);
void x86_load_tr(uint32_t selector);

uint32_t x86_tss_base(void);
uint32_t x86_get_esp0(void);
void x86_set_esp0(uint32_t value);

// The two cascaded 8259A controllers.
void interrupt_setup(void); // IRQ 0-7 at 0x20, IRQ 8-15 at 0x28
void pic_init(uint32_t master_base, uint32_t slave_base);
void pic_ack(uint32_t line);
void pic_ack_any_master(void);
void pic_ack_any_slave(void);

} // extern "C"
