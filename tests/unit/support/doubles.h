// Recording doubles for everything that the image (and hvkernel: hvk_zero, a plain clear
// here) gets from its .S files, and for the two
// symbols that the host build lacks (payload_main, boot_image_end).
//
// In the image, sim_call executes the marker instruction, the hv_ stubs trap with INT 0xDE
// and the x86_ helpers touch control registers and ports. On the host these names are
// plain C++ functions (support/doubles.cpp) that record every call, so a test can run kernel
// code unchanged and then ask what it told the simulator, the hypervisor or the ports:
//
//   host::reset();                      // done before every test by support/gtest/
//   kernel_log_printf("x=%d", 3);
//   EXPECT_EQ(host::log_lines(), std::vector<std::string>{"x=3"});
//
// The two ways the machine stops become exceptions that unwind through the kernel code:
// the final spin (KERNEL_SPIN_FOREVER, reached by panic, ASSERT and AFFIRM) throws
// host::MachineStopped, and hv_exit throws host::GuestExit with its status. Neither
// derives from std::exception, so no catch (const std::exception &) swallows them.
//
// boot_image_end: the image's end is a linker symbol, an array whose address cannot move.
// The host build defines it as the first byte of a static, page-aligned arena of
// host::image_arena_size bytes, so a test can use [boot_image_end, boot_image_end + size)
// as the "free memory after the image" that start-up code hands to the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace host {

// Thrown by host_spin_forever(): the machine has reached its final spin.
struct MachineStopped {};

// Thrown by hv_exit(status).
struct GuestExit {
    int status;
};

// ---- The simulator ------------------------------------------------------------------

struct SimCall {
    uint32_t op;   // the full operation code, 0x0B2F0000 + n
    uint32_t arg1; // ECX
    uint32_t arg2; // EDX
    // For operations 2 and 8: the text at arg1, copied during the call (the kernel's
    // buffer is usually on its stack). Empty optional when arg1 was null; always empty for
    // the other operations.
    std::optional<std::string> text;

    bool operator==(const SimCall &) const = default;
};

std::vector<SimCall> sim_calls();
// The texts of the operation-2 calls (log lines) in order; a null text appears as
// "(null)".
std::vector<std::string> log_lines();
// The value every sim_call returns (0 by default: no simulator answers).
void set_sim_result(uint32_t value);

// ---- The hypervisor -----------------------------------------------------------------

struct HvCall {
    uint32_t op;
    std::vector<uint32_t> args; // as the stub would place them on the stack, first first

    bool operator==(const HvCall &) const = default;
};

std::vector<HvCall> hv_calls();
// The value every hv_ stub except hv_exit returns (0 by default).
void set_hv_result(uint32_t value);

// ---- Ports --------------------------------------------------------------------------

struct PortAccess {
    uint16_t port;  // the 16 bits the instruction uses
    uint8_t size;   // 1, 2 or 4 bytes
    uint32_t value; // for a write, the bits the instruction sends (low 8, 16 or 32)

    bool operator==(const PortAccess &) const = default;
};

std::vector<PortAccess> port_writes();
// Reads are recorded too; value is what the double returned.
std::vector<PortAccess> port_reads();
// What reads of the port return, cut to the width of each read. Ports never set read as
// all ones for the width (0xFF, 0xFFFF, 0xFFFFFFFF), as a floating bus does.
void set_port_value(uint16_t port, uint32_t value);

// ---- Processor state ----------------------------------------------------------------

// The fake registers. reset() sets CR0 = 0x11 (protected mode, as a loader leaves it),
// CR2 = CR3 = CR4 = 0, EFLAGS = 0x2 (interrupts disabled), GDTR and IDTR zero.
struct Cpu {
    uint32_t cr0, cr2, cr3, cr4;
    uint32_t eflags; // x86_disable_interrupts / x86_enable_interrupts change its IF bit
    uint32_t gdt_base, gdt_limit;
    uint32_t idt_base, idt_limit;
    uint32_t tr;         // last selector given to x86_load_tr
    uint64_t tsc;        // x86_read_tsc returns it and then adds 1
    unsigned gdt_loads;  // calls of x86_load_gdt
    unsigned cr0_writes; // calls of x86_set_cr0
};

// The live fake registers: tests may read and set them directly.
Cpu &cpu();
bool interrupts_enabled();

// ---- payload_main -------------------------------------------------------------------

struct PayloadCall {
    const void *info; // the Multiboot record pointer as passed (null in a guest boot)
    int argc;
    // argv and envp copied up to their null terminators (or empty when the vector pointer
    // itself is null); the pointers are kept too, for identity checks.
    std::vector<std::string> argv;
    std::vector<std::string> envp;
    char **argv_ptr;
    char **envp_ptr;
    bool argv_null_terminated; // argv[argc] was null
};

std::vector<PayloadCall> payload_calls();

// ---- boot_image_end -----------------------------------------------------------------

constexpr std::size_t image_arena_size = 1u << 20;
// boot_image_end as an address.
uintptr_t image_end();

// ---- Running and stopping -----------------------------------------------------------

// Clears every record, restores the default registers and port values, and empties the
// kernel's console line (its cursor back at the start). Every unit test starts with it.
void reset();

// How many times the machine has stopped (host_spin_forever calls) since reset().
unsigned stops();

// Runs fn, which must end in the final spin. Returns the log lines that fn produced.
// Throws std::logic_error when fn returns instead; a GuestExit propagates.
std::vector<std::string> expect_stop(const std::function<void()> &fn);

} // namespace host
