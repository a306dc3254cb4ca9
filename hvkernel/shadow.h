// The shadow memory unit: the guest's two-level tables walked on demand into the one
// shadow directory the processor uses while a guest context runs, with the guest's TLB
// semantics (a translation stays until the guest invalidates it or hands over a directory).
//
// A shadow table entry is at once the cached translation and, when present, the entry
// the processor uses:
//   bits 31..12  the host frame (guest block base + guest frame)
//   bit 9        cached: the translation has been taken from the guest's tables
//   bit 10, 11   the guest's user and writable rights (directory and table entry both)
//   bit 6        the guest's table entry is known dirty
//   bits 0..2    present, writable, user: installed for the current context (always user,
//                since both guest contexts run at ring 3; writable only once dirty)
// Switching context uninstalls every entry and keeps the cache, as a TLB keeps its entries
// across a privilege change while each access is checked against the rights.
#pragma once

#include "types.h"

struct hvk_access {
    enum kind_t { ok, fault, bad_table } kind = ok;
    uint32_t error_code = 0; // fault: P/W/U as the guest context sees them
    uint32_t host_frame = 0; // ok: where the page lies in host memory
    // bad_table: the entry that names memory outside the block, in the unit's one buffer
    // (written only on that path, valid until the next such access): every access returns
    // this record, and a copy of the text in each would cost more than the access itself.
    const char *why = "";
};

void shadow_init(uint32_t guest_base, uint32_t guest_size, uint32_t maxvaddr, uint32_t bugs);
// The directory, 4 KiB-aligned and of the guest's physical memory. 0 = none (boot view).
void shadow_set_directory(uint32_t directory);
void shadow_invalidate(uint32_t vaddr);
bool shadow_was_invalidated(uint32_t vaddr);
void shadow_set_user_context(bool user);
// Looks up vaddr for the current context, taking the translation from the guest's tables
// when none is cached; install: also make it the processor's.
hvk_access shadow_access(uint32_t vaddr, bool write, bool install);
// Whether the installed entry already allows the access.
bool shadow_allows(uint32_t vaddr, bool write);
// The host address of vaddr as the cache or the tables have it now, without changing
// either; false when nothing maps it.
bool shadow_peek(uint32_t vaddr, uint32_t *host);
uint32_t shadow_directory_phys(void);
