// The recording doubles of support/doubles.h.
//
// This file is part of kernel_host and so compiled with support/kernel_names.h forced in;
// it takes the renaming back first, because it needs the host's headers and none of the
// renamed kernel routines.
#include "support/kernel_names_end.h"

#include "support/doubles.h"

#include <cstring>
#include <stdexcept>

#include "console/sinks.h"
#include "entry.h"
#include "hv/hv.h"
#include "payload/payload.h"
#include "sim/sim.h"
#include "x86/spin.h"
#include "x86/x86.h"

namespace host {
namespace {

// Holds everything the doubles record or answer with, so that reset() can clear it all by
// assigning a fresh object. The registers are plain zeros here; reset() puts the defaults in.
struct State {
    std::vector<SimCall> sim;
    uint32_t sim_result = 0;
    std::vector<HvCall> hv;
    uint32_t hv_result = 0;
    std::vector<PortAccess> writes;
    std::vector<PortAccess> reads;
    std::map<uint16_t, uint32_t> port_values;
    std::vector<PayloadCall> payload;
    unsigned stops = 0;
    Cpu cpu{};
};

// The static is local so that it is constructed on first use, whichever source file's code asks
// first.
State &state() {
    static State s;
    return s;
}

// Bit 1 of EFLAGS is fixed at one on x86, and IF is left clear.
constexpr Cpu default_cpu() {
    Cpu c{};
    c.cr0 = 0x11;
    c.eflags = 0x2;
    return c;
}

// Size 4 is handled apart because shifting a 32-bit value by 32 is undefined. Size 1 gives (1 <<
// 8) - 1 = 0xFF, size 2 gives 0xFFFF.
uint32_t width_mask(uint8_t size) {
    return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u;
}

// The port is cut to 16 bits before the lookup, so 0x10080 reads port 0x80. A port set to 0x1234
// gives 0x34 to a one-byte read, and that cut value is also what is recorded.
uint32_t port_in(uint32_t port, uint8_t size) {
    const uint16_t p = static_cast<uint16_t>(port);
    // Uses find because operator[] would add the port with value 0, and later reads would no
    // longer see all ones.
    auto it = state().port_values.find(p);
    const uint32_t raw = it == state().port_values.end() ? 0xFFFFFFFFu : it->second;
    const uint32_t value = raw & width_mask(size);
    state().reads.push_back({p, size, value});
    return value;
}

void port_out(uint32_t port, uint32_t value, uint8_t size) {
    state().writes.push_back({static_cast<uint16_t>(port), size, value & width_mask(size)});
}

// Every hypercall stub ends up here with its operation number and its arguments in parameter
// order. hv_exit ignores the result and throws.
uint32_t hv_record(uint32_t op, std::vector<uint32_t> args) {
    state().hv.push_back({op, std::move(args)});
    return state().hv_result;
}

// Walks to the null terminator and takes no count, so a vector without one must not be passed. A
// null vector and an empty one both give an empty result; PayloadCall keeps the pointer to tell
// them apart.
std::vector<std::string> copy_vector(char **v) {
    std::vector<std::string> out;
    if (v == nullptr)
        return out;
    for (; *v != nullptr; ++v)
        out.emplace_back(*v);
    return out;
}

} // namespace

// Returns a copy, as the other record getters do, so calls made later do not change a list a test
// already holds.
std::vector<SimCall> sim_calls() {
    return state().sim;
}

std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    // Only log lines are picked; the name sent with operation 8 also carries text but is left out.
    for (const SimCall &c : state().sim)
        if (c.op == SIM_CALL_BASE + 2)
            lines.push_back(c.text.value_or("(null)"));
    return lines;
}

void set_sim_result(uint32_t value) {
    state().sim_result = value;
}

std::vector<HvCall> hv_calls() {
    return state().hv;
}
void set_hv_result(uint32_t value) {
    state().hv_result = value;
}

std::vector<PortAccess> port_writes() {
    return state().writes;
}
std::vector<PortAccess> port_reads() {
    return state().reads;
}
void set_port_value(uint16_t port, uint32_t value) {
    state().port_values[port] = value;
}

// The reference stays valid across reset(), which assigns to the same State object, but the values
// behind it change.
Cpu &cpu() {
    return state().cpu;
}
bool interrupts_enabled() {
    return (state().cpu.eflags & X86_EFLAGS_IF) != 0;
}

std::vector<PayloadCall> payload_calls() {
    return state().payload;
}

uintptr_t image_end() {
    return reinterpret_cast<uintptr_t>(boot_image_end);
}

void reset() {
    State &s = state();
    // This zeroes the registers too, so the default processor has to be set after it.
    s = State{};
    s.cpu = default_cpu();
    // The console line belongs to the kernel code and not to State, so it is cleared separately.
    // No other kernel variable is touched here.
    std::memset(console_line, 0, sizeof console_line);
    console_line_cursor = console_line;
}

unsigned stops() {
    return state().stops;
}

std::vector<std::string> expect_stop(const std::function<void()> &fn) {
    // Lines logged before fn ran are counted so they can be removed from the result. fn must not
    // call reset(), which would make this count larger than the log.
    const std::size_t before = log_lines().size();
    try {
        fn();
    } catch (const MachineStopped &) {
        std::vector<std::string> lines = log_lines();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
        return lines;
    }
    throw std::logic_error("host::expect_stop: the code returned instead of stopping");
}

} // namespace host

using host::state;

extern "C" {

// The "free memory after the image".
alignas(4096) char boot_image_end[host::image_arena_size];

// The memory scan keeps [boot_entry, end of image) out of the pool and so needs the entry
// routine's address; on the host only that address is used, the routine never runs.
void boot_entry(void) {
    throw std::logic_error("boot_entry is not run on the host");
}

// Counts the stop before throwing, as nothing after the throw runs. The exception also keeps the
// promise not to return.
[[noreturn]] void host_spin_forever(void) {
    ++state().stops;
    throw host::MachineStopped{};
}

// The strings are copied during the call, so tests can compare them afterwards whatever becomes of
// the caller's vectors. argv[argc] is read only when argv is not null and argc is not negative.
int payload_main(const struct multiboot_info *info, int argc, char **argv, char **envp) {
    host::PayloadCall call{info,
                           argc,
                           host::copy_vector(argv),
                           host::copy_vector(envp),
                           argv,
                           envp,
                           argv != nullptr && argc >= 0 && argv[argc] == nullptr};
    state().payload.push_back(std::move(call));
    return 0;
}

// ---- hvkernel's string store (hvkernel/zero.S) ----

void hvk_zero(void *at, uint32_t bytes) {
    std::memset(at, 0, bytes);
}

// ---- The simulator marker ----

uint32_t sim_call(uint32_t op, uint32_t arg1, uint32_t arg2) {
    host::SimCall call{op, arg1, arg2, std::nullopt};
    // Only these two operations pass an address in arg1; for the others it may be a plain number
    // such as 0x11, which must not be read as a string.
    if ((op == SIM_CALL_BASE + 2 || op == SIM_CALL_BASE + 8) && arg1 != 0)
        call.text = std::string(reinterpret_cast<const char *>(static_cast<uintptr_t>(arg1)));
    state().sim.push_back(std::move(call));
    return state().sim_result;
}

// ---- The hypercall stubs ----

uint32_t hv_op0(void) {
    return host::hv_record(0, {});
}

// The call is recorded before the throw, so hv_calls() shows it. A status of -1 is recorded as
// 0xFFFFFFFF, while the exception keeps the signed value.
[[noreturn]] void hv_exit(int status) {
    host::hv_record(1, {static_cast<uint32_t>(status)});
    throw host::GuestExit{status};
}

uint32_t hv_iret(uint32_t entry, uint32_t eflags, uint32_t user_stack_top, uint32_t trap_stack_top,
                 uint32_t zero) {
    return host::hv_record(2, {entry, eflags, user_stack_top, trap_stack_top, zero});
}

// The handler's address is cut to 32 bits, so a test has to compare it with an address cut the
// same way.
uint32_t hv_set_idt_entry(uint32_t vector, void (*handler)(void), uint32_t word) {
    return host::hv_record(
        3, {vector, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handler)), word});
}

uint32_t hv_op4(void) {
    return host::hv_record(4, {});
}
uint32_t hv_op5(void) {
    return host::hv_record(5, {});
}

uint32_t hv_set_page_directory(uint32_t *directory, uint32_t zero) {
    return host::hv_record(6,
                           {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(directory)), zero});
}

uint32_t hv_invalidate_page(uint32_t vaddr) {
    return host::hv_record(7, {vaddr});
}
uint32_t hv_op8(uint32_t a, uint32_t b) {
    return host::hv_record(8, {a, b});
}
uint32_t hv_op9(uint32_t a) {
    return host::hv_record(9, {a});
}
uint32_t hv_op10(uint32_t a, uint32_t b) {
    return host::hv_record(10, {a, b});
}
uint32_t hv_op11(uint32_t a, uint32_t b) {
    return host::hv_record(11, {a, b});
}

uint32_t hv_op12(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
    return host::hv_record(12, {a, b, c, d, e});
}

// ---- Processor state ----

void x86_load_gdt(uint32_t base, uint32_t limit) {
    host::cpu().gdt_base = base;
    // The limit field of GDTR is 16 bits wide, so higher bits are dropped, as for IDTR below.
    host::cpu().gdt_limit = limit & 0xFFFFu;
    ++host::cpu().gdt_loads;
}

void x86_load_idt(uint32_t base, uint32_t limit) {
    host::cpu().idt_base = base;
    host::cpu().idt_limit = limit & 0xFFFFu;
}

uint32_t x86_gdt_base(void) {
    return host::cpu().gdt_base;
}
uint32_t x86_idt_base(void) {
    return host::cpu().idt_base;
}
void x86_disable_interrupts(void) {
    host::cpu().eflags &= ~X86_EFLAGS_IF;
}
void x86_enable_interrupts(void) {
    host::cpu().eflags |= X86_EFLAGS_IF;
}
// Each read moves the counter on by one, so code that waits for it to advance comes to an end.
uint64_t x86_read_tsc(void) {
    return host::cpu().tsc++;
}

uint32_t x86_in8(uint32_t port) {
    return host::port_in(port, 1);
}
uint32_t x86_in16(uint32_t port) {
    return host::port_in(port, 2);
}
uint32_t x86_in32(uint32_t port) {
    return host::port_in(port, 4);
}
void x86_out8(uint32_t port, uint32_t value) {
    host::port_out(port, value, 1);
}
void x86_out16(uint32_t port, uint32_t value) {
    host::port_out(port, value, 2);
}
void x86_out32(uint32_t port, uint32_t value) {
    host::port_out(port, value, 4);
}

// Leaves two one-byte reads of port 0x80 in port_reads(), which a test comparing the full list of
// reads has to expect.
void x86_io_delay(void) {
    (void)host::port_in(0x80, 1);
    (void)host::port_in(0x80, 1);
}

uint32_t x86_get_cr0(void) {
    return host::cpu().cr0;
}
uint32_t x86_get_cr2(void) {
    return host::cpu().cr2;
}
uint32_t x86_get_cr3(void) {
    return host::cpu().cr3;
}
uint32_t x86_get_cr4(void) {
    return host::cpu().cr4;
}

// Counts every write, even one that leaves the value unchanged.
void x86_set_cr0(uint32_t value) {
    host::cpu().cr0 = value;
    ++host::cpu().cr0_writes;
}

void x86_set_cr2(uint32_t value) {
    host::cpu().cr2 = value;
}
void x86_set_cr3(uint32_t value) {
    host::cpu().cr3 = value;
}
void x86_set_cr4(uint32_t value) {
    host::cpu().cr4 = value;
}
uint32_t x86_get_eflags(void) {
    return host::cpu().eflags;
}
// Replaces the whole register, IF included, so restoring saved flags also changes what
// interrupts_enabled() reports.
void x86_set_eflags(uint32_t value) {
    host::cpu().eflags = value;
}
// A selector has 16 bits; the rest of the argument is dropped.
void x86_load_tr(uint32_t selector) {
    host::cpu().tr = selector & 0xFFFFu;
}

} // extern "C"
