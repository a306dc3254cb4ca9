// The Multiboot information record (Multiboot 0.6.96) up to the end of its base part, and
// the two routines that turn it into the pool and the argument vectors.
#pragma once

#include <stddef.h>

#include "lmm/lmm.h"
#include "multiboot/multiboot_header.h"

#define MULTIBOOT_MEMORY 0x1u  // mem_lower and mem_upper are valid
#define MULTIBOOT_CMDLINE 0x4u // cmdline is valid
#define MULTIBOOT_MODS 0x8u    // mods_count and mods_addr are valid

extern "C" {

struct multiboot_info {
    uint32_t flags;
    uint32_t mem_lower; // KiB from address 0
    uint32_t mem_upper; // KiB from 1 MiB
    uint32_t boot_device;
    uint32_t cmdline; // physical address of a zero-terminated string
    uint32_t mods_count;
    uint32_t mods_addr; // physical address of the module array
    // The image reads no further; these complete the 52-byte base part of the record.
    uint32_t syms[4];
    uint32_t mmap_length;
    uint32_t mmap_addr;
    // Later fields (drives, configuration table, loader name, APM, VBE) follow, each valid
    // only under its own flag; the image neither reads nor keeps them.
};

struct multiboot_module {
    uint32_t mod_start; // first byte
    uint32_t mod_end;   // one past the last byte
    uint32_t string;    // zero-terminated name, or 0
    uint32_t reserved;
};

static_assert(offsetof(multiboot_info, flags) == 0);
static_assert(offsetof(multiboot_info, mem_lower) == 4);
static_assert(offsetof(multiboot_info, mem_upper) == 8);
static_assert(offsetof(multiboot_info, boot_device) == 12);
static_assert(offsetof(multiboot_info, cmdline) == 16);
static_assert(offsetof(multiboot_info, mods_count) == 20);
static_assert(offsetof(multiboot_info, mods_addr) == 24);
static_assert(offsetof(multiboot_info, mmap_addr) == 48);
static_assert(sizeof(multiboot_info) == 52);
static_assert(sizeof(multiboot_module) == 16);
static_assert(offsetof(multiboot_module, mod_end) == 4);
static_assert(offsetof(multiboot_module, string) == 8);

void mb_scan_memory(const struct multiboot_info *info, struct lmm *lmm);
void mb_parse_cmdline(const struct multiboot_info *info, int *argc_out, char ***argv_out,
                      char ***envp_out);

} // extern "C"
