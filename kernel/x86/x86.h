// CPU, port and interrupt-controller helpers. Each wraps one instruction or a short fixed
// sequence and keeps no state.
#pragma once

#include "types.h"
#include "x86/descriptor.h" // the selectors x86_load_gdt loads
#include "x86/registers.h"

// Where interrupt_setup places the sixteen interrupt lines.
#define X86_IRQ_BASE 0x20
#define X86_IRQ_SLAVE_BASE 0x28
#define X86_IRQ_LINES 16

extern "C" {

// Loads GDTR, far-jumps to reload CS with X86_KERNEL_CS and loads DS, ES, FS, GS, SS with
// X86_KERNEL_DS.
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
void interrupt_setup(void); // IRQ 0-7 at X86_IRQ_BASE, IRQ 8-15 at X86_IRQ_SLAVE_BASE
void pic_init(uint32_t master_base, uint32_t slave_base);
void pic_ack(uint32_t line);
void pic_ack_any_master(void);
void pic_ack_any_slave(void);

} // extern "C"
