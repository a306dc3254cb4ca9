// The 32-bit two-level page-table format without physical address extension: the page
// size, the bits of a directory or table entry, the page-fault error code, and the encoders
// the image, the suite, both reference hypervisors and the example hypervisor all build
// their entries with. Assembly includes it for the constants (hvkernel/boot.S,
// examplehv/boot.S); the C++ part needs only the C headers, so that host programs outside
// the support tree include it too.
#pragma once

#include "../constant.h"

#define X86_PAGE_SHIFT 12
#define X86_PAGE_SIZE 4096           // a plain int, as the support tree's PAGE_SIZE (types.h)
#define X86_LARGE_PAGE_SIZE 0x400000 // a 4 MiB page, under CR4.PSE

// A directory or table entry.
#define PTE_PRESENT KERNEL_U32(0x1)
#define PTE_WRITABLE KERNEL_U32(0x2)
#define PTE_USER KERNEL_U32(0x4)
#define PTE_ACCESSED KERNEL_U32(0x20)
#define PTE_DIRTY KERNEL_U32(0x40)
#define PDE_LARGE KERNEL_U32(0x80)   // a directory entry that maps a 4 MiB page (CR4.PSE)
#define PTE_GLOBAL KERNEL_U32(0x100) // kept across a CR3 load under CR4.PGE
#define PTE_FLAGS_MASK KERNEL_U32(0xFFF)
#define PTE_FRAME_MASK KERNEL_U32(0xFFFFF000)
#define PDE_LARGE_FRAME_MASK KERNEL_U32(0xFFC00000)
#define PTE_USER_RW (PTE_PRESENT | PTE_WRITABLE | PTE_USER) // 7
#define PTE_SUPERVISOR_RW (PTE_PRESENT | PTE_WRITABLE)      // 3

// The page-fault error code: the page was present (a rights fault), the access was a
// write, it came from user mode.
#define PF_ERROR_PRESENT KERNEL_U32(0x1)
#define PF_ERROR_WRITE KERNEL_U32(0x2)
#define PF_ERROR_USER KERNEL_U32(0x4)

#define PAGING_ENTRIES KERNEL_U32(1024)                    // per directory and per table
#define PAGING_TABLE_SPAN (PAGING_ENTRIES * X86_PAGE_SIZE) // 4 MiB covered by one table
#define PAGING_DIRECTORY_SHIFT 22

#ifndef __ASSEMBLER__
#include <stdint.h>

typedef uint32_t pte_t;

// Bits 31 to 12 hold the frame (of a page or of a page table), the low bits the flags; the
// bits in between stay 0.
constexpr pte_t pte_encode(uint32_t frame, uint32_t flags) {
    return (frame & PTE_FRAME_MASK) | (flags & PTE_FLAGS_MASK);
}
constexpr uint32_t pte_frame(pte_t entry) {
    return entry & PTE_FRAME_MASK;
}
constexpr uint32_t pte_flags(pte_t entry) {
    return entry & PTE_FLAGS_MASK;
}

// Which directory entry covers an address, and which entry of that table.
constexpr uint32_t paging_directory_index(uint32_t vaddr) {
    return vaddr >> PAGING_DIRECTORY_SHIFT;
}
constexpr uint32_t paging_table_index(uint32_t vaddr) {
    return (vaddr >> X86_PAGE_SHIFT) & (PAGING_ENTRIES - 1);
}

// The error code of a page fault with these causes.
constexpr uint32_t pf_error_encode(bool present, bool write, bool user) {
    return (present ? PF_ERROR_PRESENT : 0) | (write ? PF_ERROR_WRITE : 0) |
           (user ? PF_ERROR_USER : 0);
}

static_assert(sizeof(pte_t) == 4);
static_assert(X86_PAGE_SIZE == 1 << X86_PAGE_SHIFT && PTE_FRAME_MASK == ~(X86_PAGE_SIZE - 1u));
static_assert(PAGING_ENTRIES * sizeof(pte_t) == X86_PAGE_SIZE, "a table fills one page");
static_assert(PAGING_TABLE_SPAN == 1u << PAGING_DIRECTORY_SHIFT);
static_assert(X86_LARGE_PAGE_SIZE == PAGING_TABLE_SPAN &&
              PDE_LARGE_FRAME_MASK == ~(PAGING_TABLE_SPAN - 1));
static_assert(pte_encode(0x1000000, PTE_SUPERVISOR_RW) == 0x01000003u);
static_assert(pte_encode(0x3FF000, PTE_USER_RW) == 0x003FF007u);
static_assert(pte_frame(0x01234567u) == 0x01234000u && pte_flags(0x01234567u) == 0x567u);
static_assert(paging_directory_index(0x66800000u) == 0x19A);
static_assert(paging_table_index(0x66BFF000u) == 1023);
static_assert(pf_error_encode(true, true, true) == 7 && pf_error_encode(false, true, false) == 2);
#endif // __ASSEMBLER__
