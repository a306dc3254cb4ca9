// The records of 32-bit two-level paging (no PAE) as the hypervisor's memory unit reads and
// writes them: a directory or table entry, and the page-fault error code. Their bits are
// the support tree's (kernel/x86/paging.h); this header gives the machine typed views.
#pragma once

#include <cstdint>

#include "kernel/x86/paging.h"

namespace hvsim::x86 {

// One entry of a page directory or a page table, as it lies in memory.
struct PageEntry {
    static constexpr uint32_t present_bit = PTE_PRESENT, writable_bit = PTE_WRITABLE,
                              user_bit = PTE_USER, accessed_bit = PTE_ACCESSED,
                              dirty_bit = PTE_DIRTY;
    static constexpr uint32_t frame_mask = PTE_FRAME_MASK;

    uint32_t raw = 0;

    // A present entry naming the 4 KiB-aligned `frame`.
    static constexpr PageEntry make(uint32_t frame, bool writable, bool user) {
        return {(frame & frame_mask) | present_bit | (writable ? writable_bit : 0) |
                (user ? user_bit : 0)};
    }
    constexpr bool present() const { return (raw & present_bit) != 0; }
    constexpr bool writable() const { return (raw & writable_bit) != 0; }
    constexpr bool user() const { return (raw & user_bit) != 0; }
    constexpr bool accessed() const { return (raw & accessed_bit) != 0; }
    constexpr bool dirty() const { return (raw & dirty_bit) != 0; }
    constexpr uint32_t frame() const { return raw & frame_mask; }
    constexpr void set_accessed() { raw |= accessed_bit; }
    constexpr void set_dirty() { raw |= dirty_bit; }
};
static_assert(sizeof(PageEntry) == 4, "read and written in place in the guest's tables");
static_assert(PageEntry::make(0x12345FFF, true, false).raw == 0x12345003);
static_assert(!PageEntry{0x0000FFFE}.present() && PageEntry{0x00000060}.dirty());

constexpr uint32_t directory_index(uint32_t va) {
    return paging_directory_index(va);
}
constexpr uint32_t table_index(uint32_t va) {
    return paging_table_index(va);
}
static_assert(directory_index(0x66800000) == 0x19A && table_index(0x66BFF000) == 0x3FF);

// The page-fault error code: P (the page was present), W (a write), U (from user mode).
struct PageFaultError {
    static constexpr uint32_t present_bit = PF_ERROR_PRESENT, write_bit = PF_ERROR_WRITE,
                              user_bit = PF_ERROR_USER;
    static constexpr uint32_t encode(bool present, bool write, bool user) {
        return pf_error_encode(present, write, user);
    }
    static constexpr bool write(uint32_t code) { return (code & write_bit) != 0; }
};
static_assert(PageFaultError::encode(true, true, true) == 7);

} // namespace hvsim::x86
