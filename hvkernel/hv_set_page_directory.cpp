// hv_set_page_directory(directory, 0): the guest's translation from now on goes through the
// page directory at guest-physical `directory`.
#include "context.h"
#include "hypercall.h"
#include "shadow.h"

void hvk_op_set_page_directory(hvk_call &c) {
    const uint32_t directory = c.a[0];
    if (directory & (X86_PAGE_SIZE - 1))
        hvk_refuse(c, hv_refusal::directory_unaligned, directory);
    if (uint64_t(directory) + X86_PAGE_SIZE > g.config.guestmem)
        hvk_refuse(c, hv_refusal::directory_outside, directory, g.config.guestmem);
    if (!bug(hv_bug::ignore_directory))
        shadow_set_directory(directory);
    c.f->eax = 0;
}
