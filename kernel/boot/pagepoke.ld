/*
 * The image: a statically linked i386 ELF whose addresses are physical load addresses,
 * in two loadable segments.
 *
 *   0x100000  +--------------------------------+  segment "text" (read, execute)
 *             | Multiboot header, 12 bytes     |
 *             | zeros to the next 8 bytes      |
 *             | IDT   2048 bytes (0x7FF limit) |
 *             | GDT     80 bytes (0x4F limit)  |
 *             | TSS    104 bytes               |
 *             | double_fault_entry             |
 *             | boot_entry                     |
 *             | vga_fill_message               |
 *             | the rest of the code           |  boot_code_end after it
 *             | read-only data                 |
 *   page      +--------------------------------+  segment "data" (read, write)
 *   boundary  | initialised data               |
 *             | zero-initialised data          |
 *             +--------------------------------+  boot_image_end
 *
 * The second segment starts on the next 4 KiB boundary, so that no page holds both code
 * and writable data. boot_image_end, the first byte after the zero-initialised data, is
 * where the pool's free memory starts. Everything must lie below 16 MiB: the pool, the
 * identity map of the paging test and the hypervisor's guest memory all end there.
 */

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(boot_entry)

PHDRS
{
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = 0x100000;

    /* The gap between the header and the IDT holds zeros, not the trap bytes that the
       linker would put between pieces of code. */
    .boot.head : {
        KEEP(*(.boot.header))
        . = ALIGN(8);
        KEEP(*(.boot.idt))
        KEEP(*(.boot.gdt))
        KEEP(*(.boot.tss))
    } :text =0

    .text : {
        KEEP(*(.boot.double_fault))
        KEEP(*(.boot.entry))
        KEEP(*(.boot.vga))
        *(.text .text.*)
        boot_code_end = .;
    } :text

    .rodata : {
        *(.rodata .rodata.*)
    } :text

    . = ALIGN(4096);

    .data : {
        *(.data .data.*)
    } :data

    .bss : {
        *(.bss .bss.*)
        *(COMMON)
    } :data

    boot_image_end = .;

    /* Nothing runs constructors in this image: any would be a silent omission. */
    .init_array : {
        *(.init_array .init_array.* .ctors .ctors.*)
    }

    /DISCARD/ : {
        *(.comment)
        *(.note .note.*)
        *(.eh_frame .eh_frame_hdr)
    }
}

/*
 * The address-dependent fields of the tables (boot/tables.S), split here because only the
 * linker knows the addresses.
 */
boot_df_offset_lo = ABSOLUTE(double_fault_entry) & 0xFFFF;
boot_df_offset_hi = (ABSOLUTE(double_fault_entry) >> 16) & 0xFFFF;
boot_tss_base_lo = ABSOLUTE(boot_tss) & 0xFFFF;
boot_tss_base_mid = (ABSOLUTE(boot_tss) >> 16) & 0xFF;
boot_tss_base_hi = (ABSOLUTE(boot_tss) >> 24) & 0xFF;

/* The table limits that boot_entry loads, from the adjacency of the tables. */
boot_idt_limit = ABSOLUTE(boot_gdt) - ABSOLUTE(boot_idt) - 1;
boot_gdt_limit = ABSOLUTE(boot_tss) - ABSOLUTE(boot_gdt) - 1;

/* What this script promises. */
ASSERT(boot_multiboot_header == 0x100000, "the Multiboot header must open the image at 1 MiB")
ASSERT(boot_idt == 0x100010, "the IDT must follow the Multiboot header at the next 8-byte boundary")
ASSERT(boot_idt % 8 == 0 && boot_gdt % 8 == 0 && boot_tss % 8 == 0,
       "each descriptor table must start on an 8-byte boundary")
ASSERT(boot_idt_end - boot_idt == 0x800, "the IDT must hold 256 gates")
ASSERT(boot_gdt == boot_idt_end, "the GDT must follow the IDT directly (IDT limit 0x7FF)")
ASSERT(boot_gdt_end - boot_gdt == 0x50, "the GDT must hold 10 descriptors")
ASSERT(boot_tss == boot_gdt_end, "the TSS must follow the GDT directly (GDT limit 0x4F)")
ASSERT(boot_tss_end - boot_tss == 0x68, "the TSS must be 104 bytes")
ASSERT(boot_idt_limit == 0x7FF && boot_gdt_limit == 0x4F, "the table limits must be 0x7FF and 0x4F")
ASSERT(double_fault_entry >= boot_tss_end, "double_fault_entry must follow the tables")
ASSERT(boot_entry > double_fault_entry, "boot_entry must follow double_fault_entry")
ASSERT(vga_fill_message > boot_entry, "vga_fill_message must follow boot_entry")
ASSERT(boot_stack % 4 == 0, "the boot stack must be 4-byte aligned")
/* 4096: payload/stacks.h's TEST_STACK_SIZE (the image keeps no absolute symbol for it). */
ASSERT(test_trap_stack == test_user_stack + 4096, "the trap stack must lie directly above the user stack")
ASSERT(boot_image_end <= 0x1000000, "the image must end below 16 MiB")
ASSERT(SIZEOF(.init_array) == 0, "the image must have no start-up constructors")
