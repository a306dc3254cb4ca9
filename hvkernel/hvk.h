// hvkernel's shared records: the saved context of a trap, the hypervisor's area and the
// configuration taken from the command line.
#pragma once

#include "hv/hv.h"
#include "hv/hv_bugs.h"
#include "layout.h"
#include "types.h"
#include "x86/registers.h"

#define HVK_MAXVADDR_LIMIT (HVK_AREA - 1)    // the highest guest virtual address at most
#define HVK_MAXVADDR_LEAST HV_MAXVADDR_LEAST // the low 16 MiB are always the guest's
// The guest block without guestmem=, when that much is free beside the shadow tables'
// room; less when it is not.
#define HVK_GUESTMEM_DEFAULT 0x02000000u
// The directory entries the guest may use: those below the area.
#define HVK_GUEST_PDES (HVK_AREA >> PAGING_DIRECTORY_SHIFT) // 1008
// The shadow tables' room kept free when the guest block is sized from what is free: a
// table for each of the directory's guest entries.
#define HVK_SHADOW_ROOM (HVK_GUEST_PDES * X86_PAGE_SIZE)

// Both guest contexts' flags: the kernel context runs with IOPL 3 (its CLI, STI, PUSHF,
// POPF and port accesses work on the real flags and ports), the user context with IOPL 0.
#define HVK_EFLAGS_IOPL3 x86_eflags_iopl(3)

extern "C" {

// What traps.S saves, lowest address first.
struct hvk_frame {
    uint32_t gs, fs, es, ds;
    uint32_t edi, esi, ebp, esp_ring0, ebx, edx, ecx, eax; // PUSHAD order
    uint32_t vector, error_code;
    uint32_t eip, cs, eflags;
    uint32_t esp, ss; // pushed only on a trap from ring 3
};
static_assert(sizeof(hvk_frame) == 76);
static_assert(__builtin_offsetof(hvk_frame, eax) == 44);
static_assert(__builtin_offsetof(hvk_frame, vector) == 48);
static_assert(__builtin_offsetof(hvk_frame, eip) == 56);

void hvk_main(uint32_t magic, uint32_t info_phys);
void hvk_trap(hvk_frame *frame);
[[noreturn]] void hvk_resume(const hvk_frame *frame);
extern const uint32_t hvk_trap_entries[];
extern uint8_t hvk_stack[HVK_STACK_SIZE];
extern uint32_t hvk_boot_directory[PAGING_ENTRIES];
extern char hvk_image_end[];

} // extern "C"

// A physical address as the hypervisor reaches it.
template <typename T = uint8_t> inline T *hvk_phys(uint32_t phys) {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(HVK_AREA + phys));
}
inline uint32_t hvk_phys_of(const void *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) - HVK_AREA;
}

// The injectable bugs, each a few lines at the one place it changes. A configuration holds
// a set of them as one bit per row of the bug table.
constexpr uint32_t hvk_bug_bit(hv_bug b) {
    return 1u << uint32_t(b);
}
static_assert(hv_bug_count <= 32, "a bit for every bug");

struct hvk_bug_info {
    uint32_t bug; // its bit
    const char *name, *effect, *expected;
};
// The bug table's rows with their bits, in the table's order.
extern const hvk_bug_info (&hvk_bug_table)[hv_bug_count];

struct hvk_config {
    uint32_t guestmem = HVK_GUESTMEM_DEFAULT; // without guestmem=: the most up to this
    bool guestmem_given = false;              // that leaves the shadow tables their room
    uint32_t frames = 0;                      // EBX when frames_given, else guestmem / 4 KiB
    bool frames_given = false;
    uint32_t maxvaddr = HVK_MAXVADDR_LIMIT;
    uint32_t bugs = 0;
    bool list_bugs = false;
};

// Parses the Multiboot command line; false, with the one log line that says why written to
// why, when a word is wrong. Words it does not know are left for others (QEMU puts the
// kernel's path first), unless they look like one of its own.
bool hvk_parse_cmdline(const char *cmdline, hvk_config *config, char *why, size_t why_size);
// "32M", "0x2000000", "512K", "1G", "4096": false for anything else or 4 GiB and more.
bool hvk_parse_number(const char *text, uint32_t *value, bool size_suffixes);
