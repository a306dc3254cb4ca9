// hvkernel's shared records: the saved context of a trap, the selectors of its descriptor
// table, the hypervisor's area and the configuration taken from the command line.
#pragma once

#include "hv/hv.h"
#include "types.h"

// The hypervisor's area: [0xFC000000, 4 GiB) maps physical [0, 64 MiB), supervisor only.
#define HVK_AREA 0xFC000000u
#define HVK_AREA_SIZE 0x04000000u
#define HVK_MAXVADDR_LIMIT (HVK_AREA - 1) // the highest guest virtual address at most
#define HVK_MAXVADDR_LEAST 0x00FFFFFFu    // the low 16 MiB are always the guest's
// The guest block without guestmem=, when that much is free beside the shadow tables'
// room; less when it is not.
#define HVK_GUESTMEM_DEFAULT 0x02000000u
// The shadow tables' room kept free when the guest block is sized from what is free: a
// table for each of the directory's 1008 guest entries.
#define HVK_SHADOW_ROOM (1008u * 4096u)
#define HVK_GUEST_MAGIC HV_GUEST_MAGIC // the guest protocol's, from the image's own header
#define HVK_HYPERCALL_VECTOR HV_TRAP_VECTOR

// The descriptor table (tables.cpp). Entry 1 is the task-state segment and 2, 3 the flat
// ring-0 pair, as the support layer's x86 helpers expect; both guest contexts run at
// ring 3 on 4 and 5.
#define HVK_TSS_SEL 0x08
#define HVK_CODE_SEL 0x10
#define HVK_DATA_SEL 0x18
#define HVK_GUEST_CODE_SEL 0x23
#define HVK_GUEST_DATA_SEL 0x2B

#define HVK_EFLAGS_IF 0x200u
#define HVK_EFLAGS_IOPL3 0x3000u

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
extern uint8_t hvk_stack[16384];
extern uint32_t hvk_boot_directory[1024];
extern char hvk_image_end[];

} // extern "C"

// A physical address as the hypervisor reaches it.
template <typename T = uint8_t> inline T *hvk_phys(uint32_t phys) {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(HVK_AREA + phys));
}
inline uint32_t hvk_phys_of(const void *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) - HVK_AREA;
}

// The injectable bugs, each a few lines at the one place it changes.
enum hvk_bug : uint32_t {
    HVK_BUG_STALE_TLB = 1u << 0,
    HVK_BUG_NO_USER_CHECK = 1u << 1,
    HVK_BUG_IRET_RETURNS = 1u << 2,
    HVK_BUG_SPURIOUS_TICK = 1u << 3,
    HVK_BUG_IGNORE_DIRECTORY = 1u << 4,
    HVK_BUG_SHIFTED_FRAMES = 1u << 5,
    HVK_BUG_EARLY_FAULT = 1u << 6,
    HVK_BUG_SKIP_INVLPG = 1u << 7,
    HVK_BUG_NO_ACCESSED_DIRTY = 1u << 8,
    HVK_BUG_READ_ONLY_WRITABLE = 1u << 9,
    HVK_BUG_IGNORE_DIRECTORY_RIGHTS = 1u << 10,
    HVK_BUG_WRONG_CR2 = 1u << 11,
    HVK_BUG_NO_DIRECTORY_FLUSH = 1u << 12,
};

struct hvk_bug_info {
    uint32_t bug;
    const char *name, *effect, *expected;
};
extern const hvk_bug_info hvk_bug_table[13];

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
