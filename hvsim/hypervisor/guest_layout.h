// Where a guest boot puts things: the entry registers' magic, the hypercall vector, the
// hypervisor's area in the engine's address space and what lies in it, and the selectors
// of the hypervisor's descriptor table. The hypervisor and its memory unit both read them.
#pragma once

#include <cstdint>

#include "kernel/hv/hv.h"
#include "kernel/x86/paging.h"

namespace hvsim::guest_layout {

constexpr uint32_t guest_magic = HV_GUEST_MAGIC; // EAX at the entry point
constexpr uint32_t hypercall_vector = HV_TRAP_VECTOR;

// The hypervisor's area, hv_area_base up (engine addresses, also its virtual addresses):
//   +0x000000  descriptor table (null, flat code, flat data; DPL 3, accessed preset so
//              that segment loads never write to it)
//   +0x001000  shadow page directory (CR3)
//   +0x002000  the shadow table that maps the descriptor table, supervisor and read-only
//   +0x400000  shadow table i at +i*4 KiB, for guest directory entries 0..1007
constexpr uint32_t hv_area_base = HV_REFERENCE_MAXVADDR + 1;
constexpr uint64_t area_size = 8u << 20;
constexpr uint32_t gdt_offset = 0x000000, directory_offset = 0x001000, area_table_offset = 0x002000,
                   tables_offset = 0x400000;
constexpr uint32_t gdt_entries = 3;
constexpr uint32_t guest_tables = paging_directory_index(hv_area_base); // entries the guest may use
static_assert(tables_offset + guest_tables * 4096 <= area_size);

constexpr uint32_t default_maxvaddr = hv_area_base - 1;
constexpr uint32_t lowest_maxvaddr = HV_MAXVADDR_LEAST; // the low 16 MiB are the guest's

// Selectors of the hypervisor's descriptor table (both contexts use the same pair).
constexpr uint16_t code_selector = 0x0B, data_selector = 0x13;
static_assert((data_selector >> 3) < gdt_entries && (code_selector >> 3) < gdt_entries);

} // namespace hvsim::guest_layout
