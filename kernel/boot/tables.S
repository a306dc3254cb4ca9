// The head of the image: the Multiboot header and the three processor tables of a loader
// boot, as static data.
//
// The linker script places these sections first, in this order, at 1 MiB:
//
//   0x100000  Multiboot header (12 bytes), then zeros up to the next 8-byte boundary
//   0x100010  IDT: 256 gates of 8 bytes; only vector 8 (double fault) is present
//   0x100810  GDT: 10 descriptors of 8 bytes, directly after the IDT
//   0x100860  TSS: 104 bytes, directly after the GDT
//
// The entry routine derives the table limits from that adjacency (IDT limit 0x7FF, GDT
// limit 0x4F), and the linker script asserts it. The fields that hold an address (the two
// offset halves of the double-fault gate, the base bytes of the TSS descriptor) cannot be
// split by the assembler, because the addresses are known only once the image is laid out:
// the linker script computes them as absolute symbols (boot_df_offset_lo ...), and the
// .word/.byte directives below are resolved against those symbols at link time.
//
// x86/descriptor.h describes the same records field by field and names the selectors and
// type bytes used here.

#include "boot/boot.h"
#include "x86/descriptor.h"

    .section .boot.header, "a"
    .balign 4
    .globl boot_multiboot_header
boot_multiboot_header:
    .long MULTIBOOT_HEADER_MAGIC
    .long MULTIBOOT_HEADER_FLAGS
    .long -(MULTIBOOT_HEADER_MAGIC + MULTIBOOT_HEADER_FLAGS) // 0xE4524FFE: the sum is 0

    // Interrupt descriptor table. A gate: offset 15..0, selector, a zero byte, type and
    // attributes, offset 31..16. Every vector but 8 is an empty gate, so any other
    // exception fails to be delivered and escalates to the double fault.
    .section .boot.idt, "a"
    .balign 8
    .globl boot_idt
boot_idt:
    .fill 8, 8, 0                // vectors 0 to 7
    .word boot_df_offset_lo      // vector 8: double_fault_entry
    .word X86_KERNEL_CS          //   kernel code selector
    .byte 0
    .byte X86_GATE_INTERRUPT32   //   present, privilege level 0, 32-bit interrupt gate
    .word boot_df_offset_hi
    .fill 247, 8, 0              // vectors 9 to 255
    .globl boot_idt_end
boot_idt_end:

    // Global descriptor table. A segment descriptor: limit 15..0, base 15..0, base 23..16,
    // access byte, flags nibble (G, D) over limit 19..16, base 31..24.
    .section .boot.gdt, "a"
    .balign 8
    .globl boot_gdt
boot_gdt:
    .quad 0                      // 0x00: null
    .word 0x0067                 // 0x08: the TSS, byte granular, limit = its size - 1
    .word boot_tss_base_lo
    .byte boot_tss_base_mid
    .byte X86_ACCESS_TSS32       //   present, privilege level 0, 32-bit available TSS
    .byte 0x00
    .byte boot_tss_base_hi
    // The flat segments: base 0, limit 0xFFFFF in 4 KiB units, 32-bit.
    .byte 0xFF, 0xFF, 0x00, 0x00, 0x00, X86_ACCESS_CODE0, 0xCF, 0x00 // X86_KERNEL_CS
    .byte 0xFF, 0xFF, 0x00, 0x00, 0x00, X86_ACCESS_DATA0, 0xCF, 0x00 // X86_KERNEL_DS
    .byte 0xFF, 0xFF, 0x00, 0x00, 0x00, X86_ACCESS_CODE3, 0xCF, 0x00 // X86_USER_CS
    .byte 0xFF, 0xFF, 0x00, 0x00, 0x00, X86_ACCESS_DATA3, 0xCF, 0x00 // X86_USER_DS
    .fill 4, 8, 0                // 0x30 to 0x48: null
    .globl boot_gdt_end
boot_gdt_end:

    // Task-state segment, standard 32-bit layout. Only SS0 and the I/O map base are set;
    // ESP0 stays 0 (nothing in the image needs a ring change in a loader boot). An I/O map
    // base equal to the segment's size means there is no permission bitmap.
    .section .boot.tss, "a"
    .balign 8
    .globl boot_tss
boot_tss:
    .long 0                      // 0: previous task link
    .long 0                      // 4: ESP0
    .word X86_KERNEL_DS, 0       // 8: SS0 = kernel data
    .fill 22, 4, 0               // 12 to 99: ESP1 ... LDT selector, all zero
    .org boot_tss + 100          // (the assembler stops here if the count above is wrong)
    .word 0                      // 100: debug trap flag
    .word 0x68                   // 102: I/O map base
    .globl boot_tss_end
boot_tss_end:
