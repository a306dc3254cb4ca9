// The memory scan: declares the three standard regions in the pool and adds every byte of
// installed memory that nothing occupies.
//
// Physical memory as the scan sees it (not to scale):
//
//   0          0x500        L              1 MiB   boot_entry     end of image        U
//   | BIOS data |  lower    | EBDA, ROMs,  | header, |    code, data,    |  upper     | not
//   | (kept)    |  memory   | VGA (kept)   | tables  |    boot stack     |  memory    | there
//
// L is the end of lower memory and U the end of upper memory. Inside [0x500, L) and
// [end of image, U) the information record, the loader's command line, module array,
// module name strings and module contents are kept out as well: the argument vectors point
// into the command line for the life of the system, the modules are the loader's to
// describe, and the command-line parser reads the record after the scan. A loader may put
// the record anywhere, also where a free stretch begins, and the pool writes its block
// header at the start of each free block. The record is kept out for its 52-byte base part
// (flags to mmap_addr), whatever its flags say: that covers every field the image reads
// and the memory map's address, and a fixed size does not depend on the very flags that a
// damaged record would misstate.
//
// The scan walks upward with a candidate stretch [min, max). Each test below either trims
// max down to the start of a range that begins inside the stretch, or, when min itself
// lies inside a range, moves min past it and starts the next iteration afresh. Whatever
// survives all tests is free and goes to the pool.

#include "entry.h"
#include "multiboot/multiboot.h"
#include "string/string.h"

namespace {

constexpr vm_offset_t SCAN_START = 0x500;     // below: interrupt vectors and BIOS data
constexpr vm_offset_t SCAN_END = 0xFFFFFFFFu; // the highest address the scan can name
constexpr uint32_t MODULE_ENTRY_SIZE = 16;

// The candidate stretch [min, max) of one iteration.
struct mb_stretch {
    vm_offset_t min;
    vm_offset_t max;
};

// The standard test against the occupied range [s, e). Returns true when min lay inside
// the range: min has then moved to e and the iteration must start again. A range of
// length zero still splits a stretch at its address.
bool mb_test_range(mb_stretch &st, vm_offset_t s, vm_offset_t e) {
    if (st.max > s && st.min < e) {
        if (st.min < s) {
            st.max = s;
        } else {
            st.min = e;
            return true;
        }
    }
    return false;
}

// [string, string + strlen + 1): a loader string with its terminator.
vm_offset_t mb_string_end(vm_offset_t string) {
    return string + (vm_offset_t)strlen(reinterpret_cast<const char *>((uintptr_t)string)) + 1u;
}

} // namespace

extern "C" {

// The pool keeps pointers to these for the life of the system.
static struct lmm_region mb_lower_region;
static struct lmm_region mb_middle_region;
static struct lmm_region mb_upper_region;

void mb_scan_memory(const struct multiboot_info *info, struct lmm *lmm) {
    // A record whose command-line address is 0 has no command line; the parser agrees.
    vm_offset_t cmdline_start = 0;
    vm_offset_t cmdline_end = 0;
    if ((info->flags & MULTIBOOT_CMDLINE) && info->cmdline != 0) {
        cmdline_start = info->cmdline;
        cmdline_end = mb_string_end(info->cmdline);
    }

    lmm_clear(lmm);
    // Flag 1: below 1 MiB; flag 2: below 16 MiB. Priorities compare unsigned, so the pool
    // prefers the middle region, then the lower one, and the upper region last.
    lmm_add_region(lmm, &mb_lower_region, 0, LOWER_MEM_END, 3, 0xFFFFFFFEu);
    lmm_add_region(lmm, &mb_middle_region, LOWER_MEM_END, USER_MEM_START - LOWER_MEM_END, 2,
                   0xFFFFFFFFu);
    lmm_add_region(lmm, &mb_upper_region, USER_MEM_START, SCAN_END - USER_MEM_START, 0, 0);

    // Both ends are worked out in 64 bits: a loader reporting memory up to or past 4 GiB
    // must not wrap around to a small end. Lower memory cannot end above 1 MiB, upper
    // memory not above the last address the scan can name.
    uint64_t lower_end = (uint64_t)info->mem_lower * 1024u;
    if (lower_end > LOWER_MEM_END)
        lower_end = LOWER_MEM_END;
    uint64_t upper_end = ((uint64_t)info->mem_upper + 1024u) * 1024u;
    if (upper_end > SCAN_END)
        upper_end = SCAN_END;
    const vm_offset_t L = (vm_offset_t)lower_end;
    const vm_offset_t U = (vm_offset_t)upper_end;

    const vm_offset_t info_start = (vm_offset_t)(uintptr_t)info;
    const vm_offset_t image_entry = (vm_offset_t)(uintptr_t)&boot_entry;
    const vm_offset_t image_end = (vm_offset_t)(uintptr_t)boot_image_end;

    const bool have_modules = (info->flags & MULTIBOOT_MODS) && info->mods_count != 0;
    const multiboot_module *mods =
        reinterpret_cast<const multiboot_module *>((uintptr_t)info->mods_addr);

    mb_stretch st = {SCAN_START, 0};
    while (st.min != SCAN_END) {
        st.max = SCAN_END;

        // [L, 1 MiB) is never free.
        if (st.min <= LOWER_MEM_END - 1 && st.max > L) {
            if (st.min < L) {
                st.max = L;
            } else {
                st.min = LOWER_MEM_END;
                continue;
            }
        }
        // Nothing at or above U is free; reaching it ends the scan.
        if (st.max > U) {
            if (st.min < U) {
                st.max = U;
            } else {
                st.min = SCAN_END;
                continue;
            }
        }
        // The image: from the entry routine to its end, then from 1 MiB, which takes in
        // the Multiboot header and the descriptor tables ahead of the entry routine.
        if (mb_test_range(st, image_entry, image_end))
            continue;
        if (mb_test_range(st, LOWER_MEM_END, image_end))
            continue;
        if (mb_test_range(st, info_start, info_start + (vm_offset_t)sizeof(multiboot_info)))
            continue;
        if (mb_test_range(st, cmdline_start, cmdline_end))
            continue;

        bool abandoned = false;
        if (have_modules) {
            abandoned = mb_test_range(st, info->mods_addr,
                                      info->mods_addr + MODULE_ENTRY_SIZE * info->mods_count);
            for (uint32_t i = 0; !abandoned && i < info->mods_count; i++) {
                if (mods[i].string != 0 &&
                    mb_test_range(st, mods[i].string, mb_string_end(mods[i].string))) {
                    abandoned = true;
                    break;
                }
                abandoned = mb_test_range(st, mods[i].mod_start, mods[i].mod_end);
            }
        }
        if (abandoned)
            continue;

        lmm_add_free(lmm, st.min, st.max - st.min);
        st.min = st.max;
    }
}

} // extern "C"
