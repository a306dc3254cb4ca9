// The reference hypervisor: a Platform that boots an image as a paravirtual guest, answers
// its hypercalls (INT 0xDE), translates its addresses through its own two-level page tables
// with a TLB-like cache, keeps its kernel context from changing the machine, and can be
// told to misbehave in named ways so that every failure a guest test reports can be shown.
//
// Guest boot protocol (registers at the entry point, 32-bit protected mode, paging as below):
//   EAX = HV_GUEST_MAGIC, EBX = frame count (GuestConfig::frames), ECX = highest guest virtual
//   address (GuestConfig::maxvaddr); CS/DS/ES/FS/GS/SS flat selectors of the hypervisor's
//   own descriptor table; interrupts disabled; every guest-physical byte reachable at its
//   own address until the guest installs a page directory.
//
// Contexts. Both run at CPL 3 under Unicorn; what separates them is the hypervisor:
//   kernel context  IOPL 3 (CLI/STI/PUSHF/POPF work; LGDT, LIDT, LTR, MOV CRn, HLT, INVLPG
//                   fault), every page the guest maps is reachable whatever its user bit;
//   user context    entered by hv_iret, IOPL 0 (CLI faults), only pages whose directory and
//                   table entries both carry the user bit are reachable.
// Writes honour the writable bit in both contexts. The user context may call hv_exit and the
// unused operations; the calls that change the machine are the kernel's
// (hvsim/hypervisor/hypercalls.h).
//
// Hypercalls: EAX = operation, INT 0xDE, the argument words at ESP upwards, read through the
// guest's own translation with the rights of the calling context; the answer in EAX. A bad
// argument or an unreadable stack ends the run with a diagnostic naming the call.
//
// Exceptions and interrupts go to the handler hv_set_idt_entry registered for the vector,
// in the kernel context, at its first instruction, with interrupts disabled and nothing
// pushed: on hv_iret's trap stack when they come from the user context, on the current
// stack otherwise. Without a handler the run ends with a diagnostic (vector, error code,
// CR2, address and instruction: for INT3, INTO and INT n the instruction that trapped);
// so does a privileged instruction, handler or not. The processor's faults are those of a
// 32-bit x86 at CPL 3: SYSCALL #UD, SYSENTER #GP(0), RDPMC #GP(0) (CR4.PCE is clear), a
// memory access through a null DS or ES #GP(0); INT 14 is a software interrupt, never a
// page fault. The one privileged instruction emulated is MOV r32, CR2 in the kernel
// context: the address of the last page fault delivered.
//
// Address space. The engine translates through the hypervisor's shadow tables; its
// physical addresses are:
//   [0, RAM size)              guest RAM, guest-physical p at p; shadow entries name these
//                              frames directly
//   [hv_area_base, +8 MiB)     the hypervisor's own (hvsim/hypervisor/guest_layout.h):
//                              descriptor table, shadow directory and shadow tables; never
//                              reachable by the guest
// Virtual addresses up to maxvaddr are the guest's; the shadow tables map nothing else but
// the descriptor table (supervisor, read-only), so every other access faults exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hvsim/engine/machine.h"
#include "hvsim/hypervisor/guest_layout.h"
#include "hvsim/hypervisor/hypercalls.h"
#include "kernel/hv/hv_bugs.h"
#include "kernel/hv/hv_rules.h"

namespace hvsim {

// Deliberate hypervisor faults (--hv-bug NAME), the rows of the two hypervisors' one table
// (kernel/hv/hv_bugs.h). Each changes one behaviour at one place.
using HvBug = hv_bug;

struct HvBugInfo {
    HvBug bug;
    std::string_view name;     // as on the command line: "stale-tlb"
    std::string_view effect;   // what the hypervisor then does wrong
    std::string_view expected; // what the pagepoke image reports under it
};
std::span<const HvBugInfo> hv_bug_table();
std::optional<HvBug> hv_bug_by_name(std::string_view name);

struct GuestConfig {
    Config machine;                   // RAM size, budgets
    std::optional<uint32_t> frames;   // EBX; default: RAM / 4 KiB
    std::optional<uint32_t> maxvaddr; // ECX; default: guest_layout::default_maxvaddr
    std::set<HvBug> bugs;
    // Keep the hypercalls and deliveries one by one (the trace); without it only the counts
    // per operation are kept.
    bool keep_trace = true;
};

// One hypercall as the guest made it. `args` are the words read from its stack (as many
// as the operation takes; fewer when the stack was unreadable).
struct Hypercall {
    uint32_t op = 0;
    std::vector<uint32_t> args;
    uint64_t time_us = 0;          // wall time since the guest's entry, in microseconds
    bool from_user = false;        // made from the user context
    std::optional<int32_t> result; // EAX handed back; nullopt when the call did not return
    // Where it stands in the machine's records: port accesses and simulator operations
    // before it.
    size_t ports_before = 0, sim_ops_before = 0;
};

inline size_t held_bytes(const Hypercall &h) {
    return sizeof h + h.args.size() * sizeof(uint32_t);
}

// An exception or interrupt the hypervisor handed to a guest handler.
struct DeliveredEvent {
    uint32_t vector = 0;
    std::optional<uint32_t> error_code; // page faults: P/W/U as the guest context sees them
    uint32_t cr2 = 0;                   // page faults: the faulting address
    uint32_t eip = 0;                   // where the guest was
    uint32_t handler = 0;
    bool from_user = false;
    size_t ports_before = 0, sim_ops_before = 0; // as for Hypercall
    size_t hypercalls_before = 0;                // hypercalls made before it
};

class Hypervisor : public Platform {
  public:
    // Translated blocks executed between two timer ticks (delivered only while IF is set,
    // to a registered handler for vector 0x20).
    static constexpr uint64_t tick_blocks = 1u << 16;

    explicit Hypervisor(GuestConfig config);
    ~Hypervisor() override;

    // ---- Platform
    std::string_view name() const override { return "hypervisor"; }
    void map_memory(Machine &m) override;
    void enter(Machine &m) override;
    bool on_interrupt(Machine &m, const Interrupt &irq) override;
    bool on_port(Machine &m, PortAccess &access) override;
    bool checks_io_permission() const override { return true; }
    bool io_permitted(Machine &m, uint16_t port, unsigned size) override;
    bool counts_blocks() const override { return true; }
    void on_block(Machine &m, uint32_t) override { tick(m); }
    bool on_spin(Machine &m) override;
    void install_hooks(Machine &m) override;
    std::optional<uint32_t> translate(Machine &m, uint32_t vaddr) override;
    // Through the installed shadow entries only, as a processor running the guest has it.
    std::optional<uint32_t> translate_in_force(Machine &m, uint32_t vaddr) override;
    void on_end(Machine &m, Result &r) override; // the summary is the verdict

    // ---- what the guest did
    const GuestConfig &config() const { return config_; }
    // The first hypercalls and deliveries within the record bounds (Config::record_limit
    // and record_bytes; none without GuestConfig::keep_trace); the counts cover all calls.
    const std::vector<Hypercall> &hypercalls() const { return hypercalls_.items(); }
    // op -> calls, for the first `counted_ops` different operations; calls of any further
    // operation are counted together in other_hypercalls() (the guest chooses EAX freely).
    static constexpr size_t counted_ops = 64;
    std::map<uint32_t, uint64_t> hypercall_counts() const;
    uint64_t other_hypercalls() const { return other_calls_; }
    uint64_t hypercalls_dropped() const { return hypercalls_.dropped(); }
    const std::vector<DeliveredEvent> &delivered() const { return delivered_.items(); }
    bool in_user_context() const { return user_context_; }
    std::optional<uint32_t> page_directory() const { return directory_; }
    uint32_t frames() const { return frames_; }     // EBX given at entry
    uint32_t maxvaddr() const { return maxvaddr_; } // ECX given at entry

    // ---- figures for benchmarks and tests
    uint64_t shadow_fills() const;   // translations taken from the guest's tables
    uint64_t cached_entries() const; // translations the TLB-like cache holds now

    // The judge's verdict line for a finished run (hvsim/result/verdict.h) of an image with `rules`
    // (nullptr: any log passes with status 1).
    static std::string verdict(const Result &r, const ImageRules *rules = nullptr);
    // The program's exit status for a finished run: 0 for a pass, 1 otherwise.
    static int exit_code(const Result &r);

  private:
    GuestConfig config_;
    BoundedRecord<Hypercall> hypercalls_;
    BoundedRecord<DeliveredEvent> delivered_;
    std::map<uint32_t, uint64_t> counts_;
    uint64_t other_calls_ = 0;
    bool user_context_ = false;
    std::optional<uint32_t> directory_;
    std::unique_ptr<class ShadowMmu> mmu_;
    std::map<uint32_t, uint32_t> idt_; // vector -> handler
    // The guest's own hv_exit (its address and the image's bytes of it): the run ends at
    // its first instruction, as on the reference PC and under the runner.
    friend struct GuestExitHook;
    Machine *machine_ = nullptr;
    uint32_t hv_exit_at_ = 0;
    std::vector<uint8_t> hv_exit_bytes_;
    void guest_exit_hook(Machine &m, uint32_t address);
    uint32_t trap_stack_ = 0; // hv_iret's fourth word
    uint64_t blocks_ = 0;
    bool first_invalidation_seen_ = false;
    bool early_fault_done_ = false;
    uint32_t frames_ = 0, maxvaddr_ = 0;
    // The first page fault delivered at an address above maxvaddr_, kept for the verdict
    // whether or not the deliveries are recorded.
    std::optional<uint32_t> fault_above_maxvaddr_;
    std::chrono::steady_clock::time_point entered_;
    uint32_t repeated_faults_ = 0; // faults in a row through an entry that allowed them
    uint32_t guest_cr2_ = 0;       // what MOV r32, CR2 reads in the kernel context

    bool bug(HvBug b) const { return config_.bugs.count(b) != 0; }
    bool hypercall(Machine &m);
    Hypercall *record(Machine &m, const Hypercall &h); // the stored record, or nullptr
    // `fault`: raised by the instruction at EIP (not a tick or an injected event).
    bool deliver(Machine &m, uint32_t vector, std::optional<uint32_t> error_code, uint32_t cr2,
                 bool fault = true);
    bool on_page_fault(Machine &m, uint32_t error_code);
    // Ends the run at the event in the rule book's words (kernel/hv/hv_rules.h), blaming the
    // instruction at `at`: a fault's own, a software interrupt's trapping instruction.
    bool stop_event(Machine &m, hv_stop how, const hv_event &e, uint32_t at);
    static hv_event event(uint32_t vector, bool software, std::optional<uint32_t> error_code,
                          uint32_t cr2);
    // The note beside the verdict: the instruction's symbol and whole disassembly.
    void blame(Machine &m, uint32_t at);
    std::optional<uint32_t> read_guest_word(Machine &m, uint32_t vaddr, std::string *why);
    void enter_context(Machine &m, bool user, uint32_t eip, uint32_t esp, uint32_t eflags);
    void tick(Machine &m);
    bool emulate(Machine &m);
};

// The hypercalls and deliveries of `hv` in the order they happened, each placed among the
// machine's records for the ordered trace (TraceLine, hvsim/protocol/run_records.h).
std::vector<TraceLine> hypervisor_trace(const Machine &m, const Hypervisor &hv);

// What a caller adds to a guest run: the largest file it loads, and what it does once the
// machine is booted (before the first instruction) and once the run has ended.
struct GuestRunSteps {
    uint64_t max_file_bytes = UINT64_MAX;
    std::function<void(Machine &, Hypervisor &)> booted;
    std::function<void(Machine &, Hypervisor &, const Result &)> ended;
};

// Boots the ELF file at `path` as a guest and runs it to the end: the one run sequence of a
// guest boot. Throws InputError for a file or configuration the machine refuses.
Result run_guest_image(const std::string &path, const GuestConfig &config,
                       const GuestRunSteps &steps = {});

} // namespace hvsim
