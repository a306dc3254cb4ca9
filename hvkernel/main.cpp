// hvkernel's start: the Multiboot record, the command line, the pool, the guest block and
// the guest image, then the guest.
#include "console/console.h"
#include "context.h"
#include "elf_load.h"
#include "guest_memory.h"
#include "hvk.h"
#include "hvk_log.h"
#include "malloc/malloc_lmm.h"
#include "multiboot/multiboot.h"
#include "shadow.h"
#include "tables.h"
#include "timer.h"
#include "verdict.h"

namespace {

// Static and therefore zero, so the parser sees an empty string when the loader passes no command
// line.
char cmdline_copy[1024];
lmm_region pool_region;

// Rounds up to a multiple of a, which must be a power of two: 0x1001 becomes 0x2000 for a page,
// and 0x2000 stays.
uint32_t align_up(uint32_t v, uint32_t a) {
    return (v + a - 1) & ~(a - 1);
}

} // namespace

extern "C" void hvk_main(uint32_t magic, uint32_t info_phys) {
    hvk_log("hvkernel: reference hypervisor kernel");
    char why[200];
    // The area maps physical memory only below HVK_AREA_SIZE, so a record above it could not be
    // reached through hvk_phys.
    if (magic != MULTIBOOT_BOOTLOADER_MAGIC || info_phys >= HVK_AREA_SIZE) {
        snprintf(why, sizeof why, "hvkernel: not booted by a Multiboot loader (EAX 0x%08x)", magic);
        hvk_end_refused(why);
    }
    const auto *info = hvk_phys<const multiboot_info>(info_phys);
    hvk_tables_init();

    // Everything the loader handed over is read before the pool may cover it.
    if ((info->flags & MULTIBOOT_CMDLINE) && info->cmdline < HVK_AREA_SIZE) {
        const char *c = hvk_phys<const char>(info->cmdline);
        size_t n = 0;
        // Stops one short of the buffer to leave room for the terminator; a longer command line is
        // cut at 1023 characters.
        while (c[n] != 0 && n + 1 < sizeof cmdline_copy) {
            cmdline_copy[n] = c[n];
            ++n;
        }
        cmdline_copy[n] = 0;
    }
    hvk_config config;
    if (!hvk_parse_cmdline(cmdline_copy, &config, why, sizeof why))
        hvk_end_refused(why);
    // Handled before the module is looked for, so the list can be printed without a guest image.
    if (config.list_bugs) {
        for (const hvk_bug_info &b : hvk_bug_table)
            hvk_log("%-17s %s; expected: %s", b.name, b.effect, b.expected);
        hvk_end_no_guest();
    }
    if (!(info->flags & MULTIBOOT_MODS) || info->mods_count == 0) {
        hvk_end_refused("hvkernel: no module: the guest image must be the first Multiboot module");
    }
    const auto *mod = hvk_phys<const multiboot_module>(info->mods_addr);
    if (mod->mod_end < mod->mod_start || mod->mod_end > HVK_AREA_SIZE) {
        snprintf(why, sizeof why,
                 "hvkernel: module 0 at 0x%08x-0x%08x lies outside the first 64 MiB",
                 mod->mod_start, mod->mod_end);
        hvk_end_refused(why);
    }

    // The pool: from above this kernel and the module to the end of memory or of the area,
    // less the area's last page, whose end address would wrap to 0.
    uint32_t top = HVK_AREA_SIZE - X86_PAGE_SIZE;
    // mem_upper counts KiB from 1 MiB up. The 64-bit product keeps a large count from wrapping,
    // and the 32-bit sum below is reached only once the result is known to be under top. A count
    // of 31744 gives 0x02000000.
    if ((info->flags & MULTIBOOT_MEMORY) && 0x100000u + info->mem_upper * 1024ull < top)
        top = 0x100000u + info->mem_upper * 1024;
    uint32_t low = hvk_phys_of(hvk_image_end);
    // The loader may put the module on either side of the kernel. Starting above the higher end
    // keeps the pool, and so the guest block, off the image that hvk_elf_load has yet to read.
    if (mod->mod_end > low)
        low = mod->mod_end;
    low = align_up(low, X86_PAGE_SIZE);
    if (low < top) {
        lmm_add_region(&malloc_lmm, &pool_region, HVK_AREA + low, top - low, 0, 0);
        lmm_add_free(&malloc_lmm, HVK_AREA + low, top - low);
    }
    const uint32_t free = low < top ? top - low : 0;
    if (!config.guestmem_given) {
        // As much as is free up to the default, less the shadow tables' room, in frames.
        const uint32_t room =
            free > HVK_SHADOW_ROOM ? (free - HVK_SHADOW_ROOM) & PTE_FRAME_MASK : 0;
        // With low at 0x00400000 and top at 0x02000000, 0x01C00000 bytes are free; less the
        // 0x003F0000 for shadow tables, the guest gets 0x01810000 instead of the default 32 MiB.
        if (room < config.guestmem)
            config.guestmem = room;
    }
    // Page alignment lets a guest frame map straight onto a host frame. A size of 0 skips the
    // allocation and ends in the same refusal as a failed one.
    auto *block = config.guestmem != 0
                      ? static_cast<uint8_t *>(_malloc_aligned(X86_PAGE_SIZE, config.guestmem))
                      : nullptr;
    if (block == nullptr) {
        if (config.guestmem_given)
            snprintf(why, sizeof why,
                     "hvkernel: guestmem 0x%x bytes does not fit in the 0x%x bytes free above "
                     "0x%08x",
                     config.guestmem, free, low);
        else
            snprintf(why, sizeof why,
                     "hvkernel: no guest memory: the 0x%x bytes free above 0x%08x leave none "
                     "beside the shadow tables' 0x%x",
                     free, low, HVK_SHADOW_ROOM);
        hvk_end_refused(why);
    }
    // Has to precede the image's load, which calls guest_memory_prepare and so needs the block
    // recorded and the frame bits reset.
    guest_memory_init(block, config.guestmem);

    uint32_t entry = 0;
    char line[200];
    if (hvk_elf_load(hvk_phys<const uint8_t>(mod->mod_start), mod->mod_end - mod->mod_start, block,
                     config.guestmem, guest_memory_prepare, &entry, line,
                     sizeof line) != hvk_elf_result::ok)
        hvk_end_refused(line);
    for (const hvk_bug_info &b : hvk_bug_table)
        if (config.bugs & b.bug)
            hvk_log("hvkernel: injected bug %s: %s", b.name, b.effect);
    hvk_log("hvkernel: guest memory 0x%x bytes at 0x%08x, entry 0x%08x, EBX %u, ECX 0x%08x",
            config.guestmem, hvk_phys_of(block), entry,
            config.frames_given ? config.frames : config.guestmem / X86_PAGE_SIZE, config.maxvaddr);

    // This removes the boot mapping below the area; from here on physical memory is reached
    // through HVK_AREA addresses only.
    shadow_init(hvk_phys_of(block), config.guestmem, config.maxvaddr, config.bugs);
    hvk_timer_init();
    hvk_guest_enter(config, entry);
}
