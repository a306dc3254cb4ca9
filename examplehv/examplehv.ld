/*
 * examplehv: a Multiboot kernel loaded at 24 MiB physical and run at 0xFC000000.
 *
 *   physical 0x1800000  segment "boot" (vaddr = paddr): the Multiboot header and
 *                       exh_boot_entry, which turns paging on and jumps into the area
 *   then                segments "text" and "data" at 0xFC000000 + (paddr - 0x1800000)
 *
 * Physical memory below 24 MiB is the guest's, at its own addresses. The area
 * [0xFC000000, 0xFC400000) maps this kernel in every address space, supervisor only.
 */

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(exh_boot_entry)

/* Both addresses are layout.h's, which boot.S hands over as symbols. */
EXH_PHYS = exh_phys;
EXH_AREA = exh_area;

PHDRS
{
    boot PT_LOAD FLAGS(5);
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = EXH_PHYS;

    .boot : {
        KEEP(*(.exh.multiboot))
        *(.exh.boot)
    } :boot

    . += EXH_AREA - EXH_PHYS;

    .text : AT(ADDR(.text) - (EXH_AREA - EXH_PHYS)) {
        *(.text .text.*)
    } :text

    .rodata : AT(ADDR(.rodata) - (EXH_AREA - EXH_PHYS)) {
        *(.rodata .rodata.*)
    } :text

    . = ALIGN(4096);

    .data : AT(ADDR(.data) - (EXH_AREA - EXH_PHYS)) {
        *(.data .data.*)
    } :data

    .bss : AT(ADDR(.bss) - (EXH_AREA - EXH_PHYS)) {
        *(.bss .bss.*)
        *(COMMON)
    } :data

    exh_image_end = .;

    .init_array : {
        *(.init_array .init_array.* .ctors .ctors.*)
    }

    /DISCARD/ : {
        *(.comment)
        *(.note .note.*)
        *(.eh_frame .eh_frame_hdr)
    }
}

ASSERT(exh_image_end - EXH_AREA + EXH_PHYS <= EXH_PHYS + 0x200000,
       "examplehv must leave the rest of its 4 MiB to the module")
ASSERT(SIZEOF(.init_array) == 0, "examplehv must have no start-up constructors")
