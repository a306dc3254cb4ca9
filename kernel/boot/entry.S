// The two ways into the image from outside: the entry routine, which a Multiboot loader or
// the hypervisor jumps to, and the double-fault handler, the only gate of the image's own
// interrupt table. Neither has a usable stack when it starts, so each sets ESP itself
// before it calls anything. Each lives in a section of its own so that the linker script
// can place them right after the tables, double_fault_entry first.

#include "boot/boot.h"
#include "hv/hv.h"
#include "sim/sim.h"
#include "x86/descriptor.h"

// double_fault_entry: entered through IDT vector 8 in a loader boot, with whatever stack
// and data segments the failing code had, and an error code on the stack that is never
// taken off. The log line goes out first, through registers only, because the stack and
// the data segments may be exactly what broke. Then it moves to the lower half of the boot
// stack (the upper half may still hold the frames of the interrupted code, which are
// worth keeping for inspection), fills the screen and spins for good.
    .section .boot.double_fault, "ax"
    .globl double_fault_entry
    .type double_fault_entry, @function
double_fault_entry:
    cli
    movl $boot_double_fault_text, %ecx
    movl $SIM_OP_LOG_LINE, %ebx
    xchgl %ebx, %ebx            // the marker: EAX and EDX are left as they were
    movw $X86_KERNEL_DS, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss
    movl $(boot_stack + BOOT_STACK_SIZE - DOUBLE_FAULT_STACK_DROP), %esp
    pushl $boot_double_fault_cells
    call vga_fill_message
1:  jmp 1b
    .size double_fault_entry, . - double_fault_entry

// boot_entry: the ELF entry point.
//   EAX = HV_GUEST_MAGIC: a hypervisor boot. EBX = frame count, ECX = highest guest
//         virtual address. The hypervisor's interrupt flag, tables and segments stay.
//   EAX = anything else: a Multiboot boot. EBX = the Multiboot information record; ECX is
//         not read.
// Nothing below touches ECX before the guest path has pushed it.
    .section .boot.entry, "ax"
    .globl boot_entry
    .type boot_entry, @function
boot_entry:
    cmpl $HV_GUEST_MAGIC, %eax
    je boot_entry_guest

    // Loader boot: interrupts stay off from here on. The Multiboot record goes onto the
    // new stack at once, where it waits as boot_host_start's argument, so nothing below
    // depends on a callee keeping EBX. The table limits come from the linker script,
    // which derives them from the tables' adjacency (0x4F and 0x7FF). x86_load_gdt also
    // reloads CS with X86_KERNEL_CS and every data segment register with X86_KERNEL_DS;
    // the stack pointer keeps its value.
    cli
    movl $(boot_stack + BOOT_STACK_SIZE), %esp
    pushl %ebx
    pushl $boot_gdt_limit
    pushl $boot_gdt
    call x86_load_gdt
    addl $8, %esp
    pushl $boot_idt_limit
    pushl $boot_idt
    call x86_load_idt
    addl $8, %esp
    movw $X86_TSS_SELECTOR, %ax
    ltr %ax                     // the processor marks the TSS descriptor busy
    call boot_host_start        // argument: the record pushed first
    addl $4, %esp
    pushl $boot_return_cells
    call vga_fill_message
1:  jmp 1b

boot_entry_guest:
    movl $(boot_stack + BOOT_STACK_SIZE), %esp
    pushl %ecx                  // second argument: highest guest virtual address
    pushl %ebx                  // first argument: frame count
    call boot_guest_start
2:  jmp 2b                      // nothing on the screen in a guest boot
    .size boot_entry, . - boot_entry

// The stack both start-up paths run on, from the top down.
    .section .bss.boot_stack, "aw", @nobits
    .balign 16
    .globl boot_stack
    .type boot_stack, @object
boot_stack:
    .skip BOOT_STACK_SIZE
    .size boot_stack, BOOT_STACK_SIZE
