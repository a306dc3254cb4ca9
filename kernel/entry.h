// Start-up: the two start-up paths and the boot-mode record they fill.
#pragma once

#include "multiboot/multiboot.h"

extern "C" {

// The boot-mode record, written during start-up only.
extern int32_t n_phys_frames;
extern uint32_t boot_guest_flag;        // 1 in guest mode, set last before payload_main
extern vm_offset_t boot_guest_maxvaddr; // ECX of a guest boot

void boot_host_start(const struct multiboot_info *info);
void boot_guest_start(uint32_t ebx, uint32_t ecx);

int hv_in_guest_mode(void);
vm_offset_t hv_maxvaddr(void);
int phys_frame_count(void);

// The first byte after the image's zero-initialised data, placed by the linker script.
extern char boot_image_end[];
// The entry routine; the memory scan keeps [boot_entry, end of image) out of the pool.
void boot_entry(void);

} // extern "C"
