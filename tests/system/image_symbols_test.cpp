// Every routine and variable of the support tree and the paging test is reachable by its
// plain name: debuggers, the reference machine and the tests find them that way, so a
// lost `extern "C"` (a mangled name) or a routine made static must fail here.
#include <gtest/gtest.h>

#include <string>

#include "support_image.h"

namespace {

const char *const named_symbols[] = {
    // boot image and start-up
    "boot_entry",
    "double_fault_entry",
    "vga_fill_message",
    "boot_guest_start",
    "boot_host_start",
    "n_phys_frames",
    "hv_in_guest_mode",
    "hv_maxvaddr",
    "phys_frame_count",
    "mb_scan_memory",
    "mb_parse_cmdline",
    // memory manager and heap
    "lmm_clear",
    "lmm_add_region",
    "lmm_add_free",
    "lmm_free",
    "lmm_alloc",
    "lmm_alloc_gen",
    "lmm_alloc_bits",
    "lmm_find_free",
    "lmm_remove_free",
    "malloc_lmm",
    "malloc_lmm_in_use",
    "_malloc",
    "_malloc_aligned",
    "malloc_lmm_enter",
    "malloc_lmm_leave",
    // format engine and sinks
    "_doformat",
    "fmt_put_num",
    "fmt_put_hex8",
    "string_sink_put",
    "printf_chunk_put",
    "printf_chunk_flush",
    "vsprintf",
    "vsnprintf",
    "sprintf",
    "snprintf",
    "log_vprintf",
    "log_printf",
    "console_line",
    "console_line_cursor",
    "console_putbyte",
    "console_putbytes",
    "putchar",
    "puts",
    "vprintf",
    "printf",
    "panic",
    // simulator and hypervisor calls
    "sim_call",
    "sim_log_line",
    "sim_report_kernel_name",
    "hv_exit",
    "hv_iret",
    "hv_set_idt_entry",
    "hv_set_page_directory",
    "hv_invalidate_page",
    // CPU, ports and interrupt controllers
    "x86_load_gdt",
    "x86_load_idt",
    "x86_load_tr",
    "x86_gdt_base",
    "x86_idt_base",
    "x86_tss_base",
    "x86_get_esp0",
    "x86_set_esp0",
    "x86_get_cr0",
    "x86_set_cr0",
    "x86_get_cr2",
    "x86_set_cr2",
    "x86_get_cr3",
    "x86_set_cr3",
    "x86_get_cr4",
    "x86_set_cr4",
    "x86_get_eflags",
    "x86_set_eflags",
    "x86_enable_interrupts",
    "x86_disable_interrupts",
    "x86_read_tsc",
    "x86_in8",
    "x86_in16",
    "x86_in32",
    "x86_out8",
    "x86_out16",
    "x86_out32",
    "x86_io_delay",
    "interrupt_setup",
    "pic_init",
    "pic_ack",
    "pic_ack_any_master",
    "pic_ack_any_slave",
    // string and memory routines
    "strlen",
    "strchr",
    "strtok",
    "memcpy",
    "bcopy",
    // the paging test
    "payload_main",
    "pagepoke_write_test",
    "pagepoke_read_test",
    "pagepoke_fault_handler",
    "pagepoke_tick_handler",
    "reverse_elements",
    "test_entries",
    "tests_completed",
    "test_user_stack",
    "test_trap_stack",
};

TEST(ImageSymbols, EveryNamedRoutineAndVariableIsAGlobalOfThatName) {
    for (const char *name : named_symbols) {
        bool global = false;
        for (const hvsim::ElfSymbol &s : pagepoke_test::image().symbols())
            global = global || (s.name == name && s.global);
        EXPECT_TRUE(global) << name << " is not a global symbol of the image";
    }
}

} // namespace
