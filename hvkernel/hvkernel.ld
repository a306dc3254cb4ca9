/*
 * hvkernel: a Multiboot kernel loaded at 1 MiB physical and run at 0xFC000000 + physical.
 *
 *   physical 0x100000  segment "boot" (vaddr = paddr): Multiboot header, hvk_boot_entry,
 *                      which maps the hypervisor's area and jumps into it
 *   then               segment "text" at 0xFC000000 + paddr: code, read-only data
 *   page boundary      segment "data": data, zero-initialised data, the stacks, the
 *                      boot page directory; hvk_image_end after it
 *
 * The area [0xFC000000, 4 GiB) maps the first 64 MiB of physical memory, supervisor only,
 * in every address space the hypervisor uses: guests see only addresses up to 0xFBFFFFFF
 * (the highest ECX it hands over), so the guest's own load address (1 MiB guest-physical,
 * a frame of the guest block) and this kernel's never meet.
 */

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(hvk_boot_entry)

/* The area's address is layout.h's HVK_AREA, which boot.S hands over as a symbol. */
HVK_AREA = hvk_area;

PHDRS
{
    boot PT_LOAD FLAGS(5);
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = 0x100000;

    .boot : {
        KEEP(*(.hvk.multiboot))
        *(.hvk.boot)
    } :boot

    . += HVK_AREA;

    .text : AT(ADDR(.text) - HVK_AREA) {
        *(.text .text.*)
    } :text

    .rodata : AT(ADDR(.rodata) - HVK_AREA) {
        *(.rodata .rodata.*)
    } :text

    . = ALIGN(4096);

    .data : AT(ADDR(.data) - HVK_AREA) {
        *(.data .data.*)
    } :data

    .bss : AT(ADDR(.bss) - HVK_AREA) {
        *(.bss .bss.*)
        *(COMMON)
    } :data

    hvk_image_end = .;

    .init_array : {
        *(.init_array .init_array.* .ctors .ctors.*)
    }

    /DISCARD/ : {
        *(.comment)
        *(.note .note.*)
        *(.eh_frame .eh_frame_hdr)
    }
}

ASSERT(hvk_multiboot_header == 0x100000, "the Multiboot header must open the kernel at 1 MiB")
ASSERT(hvk_image_end - HVK_AREA <= 0x400000, "hvkernel must end below 4 MiB physical")
ASSERT(hvk_boot_directory % 4096 == 0, "the boot page directory must be 4 KiB-aligned")
ASSERT(SIZEOF(.init_array) == 0, "hvkernel must have no start-up constructors")
