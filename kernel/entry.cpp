// Start-up: the two paths that the entry routine chooses between, and the boot-mode record
// they fill.
//
// A Multiboot loader lands in boot_host_start with the loader's information record; the
// hypervisor lands in boot_guest_start with its frame count and highest guest address.
// Both leave the pool malloc_lmm holding only memory between the end of the image and
// 16 MiB, then hand over to payload_main, which never returns.

#include "entry.h"

#include "console/assert.h"
#include "malloc/malloc_lmm.h"
#include "payload/payload.h"
#include "sim/sim.h"
#include "x86/x86.h"

extern "C" {

int32_t n_phys_frames;
uint32_t boot_guest_flag;
vm_offset_t boot_guest_maxvaddr;

int hv_in_guest_mode(void) {
    return (int)boot_guest_flag;
}

vm_offset_t hv_maxvaddr(void) {
    if (boot_guest_flag == 0)
        panic("hv_maxvaddr() called in host mode");
    return boot_guest_maxvaddr;
}

int phys_frame_count(void) {
    return n_phys_frames;
}

void boot_host_start(const struct multiboot_info *info) {
    ASSERT(info->flags & MULTIBOOT_MEMORY);

    // Frames from address 0 to the end of upper memory (1 MiB + mem_upper KiB).
    n_phys_frames = (int32_t)((info->mem_upper + 1024u) / 4u);
    // The assertion message carries the expression as spelled here; keep the formatter off it.
    // clang-format off
    ASSERT(n_phys_frames > (USER_MEM_START/PAGE_SIZE));
    // clang-format on

    mb_scan_memory(info, &malloc_lmm);
    // Only [1 MiB, 16 MiB) stays free. The second range ends where the upper region's
    // rounded end does.
    lmm_remove_free(&malloc_lmm, 0, LOWER_MEM_END);
    lmm_remove_free(&malloc_lmm, USER_MEM_START, 0xFEFFFFF8u);

    int argc;
    char **argv;
    char **envp;
    mb_parse_cmdline(info, &argc, &argv, &envp);
    sim_report_kernel_name(argv[0]);

    // From here on every x87 instruction raises vector 7, which has no gate and so ends
    // in the double-fault handler.
    x86_set_cr0(x86_get_cr0() | X86_CR0_EM);
    interrupt_setup();

    (void)payload_main(info, argc, argv, envp);
}

// The guest's only region, linked into the pool for the life of the system.
static struct lmm_region boot_guest_region;

void boot_guest_start(uint32_t ebx, uint32_t ecx) {
    // Lives in this frame, which payload_main never leaves.
    char *argv[3] = {const_cast<char *>("kernel"), const_cast<char *>("-guest"), nullptr};

    n_phys_frames = (int32_t)(ebx - 3u);
    // clang-format off
    ASSERT(n_phys_frames > (USER_MEM_START/PAGE_SIZE));
    // clang-format on

    // One region over the low 16 MiB; free from the end of the image up. The pool does not
    // depend on the frame count.
    const vm_offset_t image_end = (vm_offset_t)(uintptr_t)boot_image_end;
    lmm_clear(&malloc_lmm);
    lmm_add_region(&malloc_lmm, &boot_guest_region, 0, USER_MEM_START, 0, 1);
    lmm_add_free(&malloc_lmm, image_end, USER_MEM_START - image_end);

    boot_guest_maxvaddr = ecx;
    boot_guest_flag = 1; // last: guest mode is announced only once the pool exists

    (void)payload_main(nullptr, 2, argv, nullptr);
}

} // extern "C"
