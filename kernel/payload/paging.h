// The 32-bit two-level page-table format without physical address extension, as far as
// the paging test uses it: 4 KiB pages, and the present, writable and user bits.
#pragma once

#include "types.h"

#define PTE_PRESENT 0x1u
#define PTE_WRITABLE 0x2u
#define PTE_USER 0x4u
#define PTE_USER_RW (PTE_PRESENT | PTE_WRITABLE | PTE_USER) // 7
#define PTE_SUPERVISOR_RW (PTE_PRESENT | PTE_WRITABLE)      // 3

#define PAGING_ENTRIES 1024u                           // per directory and per table
#define PAGING_TABLE_SPAN (PAGING_ENTRIES * PAGE_SIZE) // 4 MiB covered by one table

typedef uint32_t pte_t;

// Bits 31 to 12 hold the frame (of a page or of a page table), the low bits the flags; the
// bits in between stay 0.
constexpr pte_t pte_encode(vm_offset_t frame, uint32_t flags) {
    return (frame & ~(vm_offset_t)(PAGE_SIZE - 1)) | (flags & 0xFFFu);
}
constexpr vm_offset_t pte_frame(pte_t entry) {
    return entry & ~(vm_offset_t)(PAGE_SIZE - 1);
}
constexpr uint32_t pte_flags(pte_t entry) {
    return entry & 0xFFFu;
}

// Which directory entry covers an address, and which entry of that table.
constexpr uint32_t paging_directory_index(vm_offset_t vaddr) {
    return vaddr >> 22;
}
constexpr uint32_t paging_table_index(vm_offset_t vaddr) {
    return (vaddr >> 12) & 0x3FFu;
}

static_assert(sizeof(pte_t) == 4);
static_assert(PAGING_ENTRIES * sizeof(pte_t) == PAGE_SIZE, "a table fills one page");
static_assert(pte_encode(0x1000000, PTE_SUPERVISOR_RW) == 0x01000003u);
static_assert(pte_encode(0x3FF000, PTE_USER_RW) == 0x003FF007u);
static_assert(pte_frame(0x01234567u) == 0x01234000u && pte_flags(0x01234567u) == 0x567u);
static_assert(paging_directory_index(0x66800000u) == 0x19A);
static_assert(paging_table_index(0x66BFF000u) == 1023);
