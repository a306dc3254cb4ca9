// The reference machine: one 32-bit x86 processor (Unicorn 2.1.1), guest RAM, the loaded
// ELF image, the simulator calls, the port trace and the run loop that decides why a run
// ended. Everything that differs between a Multiboot host boot and a guest boot under the
// hypervisor comes from a Platform, which the Machine calls at fixed points.
//
// Life of a machine:
//   Machine m(config);            // engine, RAM, no mapping yet
//   m.load(ElfImage::...);        // the program; its segments are copied at boot
//   m.boot(platform);             // platform.map_memory, segments copied, marker sites and
//                                 // the Machine's hooks installed, platform.install_hooks,
//                                 // platform.enter (registers at entry)
//                                 // (marker sites: hvsim/protocol/marker_sites.h)
//   m.run_until("symbol") ...     // any number of partial runs for tests
//   Result r = m.run();           // to the end of the run
//
// Unicorn facts this file relies on (see hvsim/engine/quirks/ and docs/unicorn.md): hooks apply
// only to code translated after they were added, so every hook goes in before the first run
// (run_until drops the translation at its target).
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hvsim/engine/bounded_record.h"
#include "hvsim/engine/config.h"
#include "hvsim/engine/control_registers.h"
#include "hvsim/engine/elf_image.h"
#include "hvsim/engine/interrupt.h"
#include "hvsim/engine/platform.h"
#include "hvsim/engine/registers.h"
#include "hvsim/engine/run_end.h"
#include "hvsim/engine/screen.h"
#include "hvsim/protocol/marker_sites.h"
#include "hvsim/protocol/run_records.h"
#include "kernel/sim/sim.h"

namespace hvsim {

class Machine;
class ExceptionState;

class Machine {
  public:
    static constexpr uint32_t marker_base = SIM_CALL_BASE;
    static constexpr uint32_t text_limit = SIM_TEXT_LIMIT; // longest op-2/op-8 text, with its zero
    static constexpr uint32_t vga_text = 0xB8000;

    explicit Machine(Config config = {}); // throws InputError for a bad RAM size
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // ---- set-up
    void load(ElfImage image);     // before boot()
    void boot(Platform &platform); // throws InputError; see the top of this file
    const ElfImage &image() const { return image_; }
    Platform *platform() const { return platform_; }
    uint64_t instructions() const { return instructions_; } // executed so far
    // The instruction clock: instructions executed and the instructions' worth of time the
    // processor waited in HLT. Devices keep time by it, so a run is the same every time.
    uint64_t now() const { return instructions_ + idle_; }
    // HLT waits: the clock moves on to `time` (never back).
    void idle_until(uint64_t time);
    // A device raised or lowered its interrupt request: Platform::on_interrupt_line at the
    // next block start.
    void interrupt_line_changed() {
        irq_check_ = true;
        due_ = 0;
    }
    // A device's next event moved: Platform::next_deadline is asked again at the next block.
    void deadline_changed() {
        deadline_stale_ = true;
        due_ = 0;
    }
    const Config &config() const { return config_; }
    // A run has begun: hooks added now miss the code translated already.
    bool started() const { return started_; }

    // ---- running
    // To the end of the run (or the budget). Further calls return the same Result.
    Result run();
    // Runs until EIP reaches `address` at an instruction start (true), or the run ends first
    // (false; result() says why). The machine then stands before that instruction.
    bool run_until(uint32_t address);
    bool run_until(std::string_view symbol); // throws InputError for an unknown symbol
    bool ended() const { return reason_ != EndReason::none; }
    // The result so far (registers, screen, log ...), also after a partial run.
    Result result();

    // From a hook: end the run with this reason. Does not write EIP.
    void stop(EndReason reason, std::string detail, std::optional<int32_t> exit_status = {});
    // From a hook: stop the engine and continue the run at `eip`. With stop() in the same
    // hook, EIP is set and the run ends.
    void resume_at(uint32_t eip);

    // ---- the engine and RAM
    uc_engine *uc() const { return uc_; }
    uint8_t *ram() const { return ram_; } // host mapping of all of guest RAM
    uint64_t ram_size() const { return config_.ram_size; }

    // ---- registers (UC_X86_REG_*); throw std::runtime_error on an Unicorn error
    uint32_t reg(int id) const;
    void set_reg(int id, uint32_t value);
    // CR0, CR2, CR3 and CR4 through `view` from now on (nullptr: the engine's own).
    void set_control_registers(ControlRegisters *view) { controls_ = view; }
    Registers registers() const;
    uint32_t eip() const;
    // The current privilege level: 0 in real-address mode (CR0.PE clear), whatever CS holds.
    unsigned cpl() const;
    // The linear address of `offset` in the code segment: CS * 16 + offset in real-address
    // mode, the offset itself in protected mode (the PC's code segments are flat).
    uint32_t code_linear(uint32_t offset) const;
    // Inside a Platform call made at a block start (on_deadline, on_interrupt_line, on_spin,
    // on_block): that block's linear address; nullopt elsewhere. EIP is not up to date there
    // when the engine chained the block to the one before it.
    std::optional<uint32_t> block_start() const { return block_start_; }
    // The same as the offset in the code segment that EIP should hold there.
    std::optional<uint32_t> block_start_eip() const;
    // And back: the offset in the code segment of a linear address (the engine's hooks and
    // exits name linear addresses).
    uint32_t code_offset(uint32_t linear) const;

    // ---- memory. Physical accesses go straight to RAM; virtual ones go through
    // Platform::translate page by page. False when any byte is outside RAM / unmapped.
    bool read_phys(uint64_t paddr, void *out, size_t len) const;
    bool write_phys(uint64_t paddr, const void *in, size_t len);
    bool read_virt(uint32_t vaddr, void *out, size_t len);
    bool write_virt(uint32_t vaddr, const void *in, size_t len);
    std::optional<uint32_t> read32(uint32_t vaddr);
    bool write32(uint32_t vaddr, uint32_t value);
    // A zero-terminated text at a virtual address (through Platform::translate, as the
    // guest sees it now: Unicorn's own view may still hold a page's previous frame), at
    // most `limit` bytes including the zero. nullopt when unreadable or unterminated; `why`
    // then says which.
    std::optional<std::string> read_text(uint32_t vaddr, uint32_t limit,
                                         std::string *why = nullptr);

    // ---- symbols
    std::optional<uint32_t> symbol(std::string_view name) const { return image_.symbol(name); }
    std::string describe(uint32_t address) const; // "0x00101234 (panic+0x4f)"

    // ---- screen
    Screen screen() const;

    // ---- test helpers
    // Raises `vector` at the current instruction (EIP unchanged, as a fault), through the
    // platform's delivery (the guest's IDT in a host boot). False if the platform could not
    // deliver it (the run has then ended).
    bool inject_exception(uint32_t vector, std::optional<uint32_t> error_code = {});
    // Makes the current routine return: pops the return address into EIP, sets EAX.
    void force_return(uint32_t eax);

    // ---- records the platform adds to
    // Every log text as it happens, also those past the record's bounds (the program
    // prints the log as the guest writes it). Must not throw.
    void set_log_sink(std::function<void(const std::string &)> sink) {
        log_sink_ = std::move(sink);
    }
    void log_line(std::string text);
    void diagnostic(std::string text); // up to Config::record_limit, then one closing note
    // Port accesses and simulator operations recorded so far, for a platform that places
    // its own events in the ordered trace.
    size_t port_count() const { return ports_.size(); }
    size_t sim_op_count() const { return sim_ops_.size(); }
    // Runs `f`, a hook's body called from the engine's C code, where no exception may pass:
    // one that escapes (host memory exhausted, an engine error) ends the run as an internal
    // error.
    template <typename F> void guarded(F &&f) noexcept {
        try {
            f();
        } catch (const std::bad_alloc &) {
            fail("out of host memory");
        } catch (const std::exception &e) {
            fail(e.what());
        }
    }
    // Ends the run as an internal error without allocating where it can avoid it.
    void fail(const char *why) noexcept;
    // The result of an engine call (uc_*) made while the machine runs or boots: true when
    // it succeeded; otherwise the run ends as an internal error naming the call and the
    // engine's reason, and the caller leaves the rest of its work undone.
    bool engine_ok(uc_err err, const char *call) noexcept;
    // "mov eax, 1" style disassembly of the instruction at a virtual address, read like
    // read_text ("" if none).
    std::string disassemble(uint32_t vaddr);
    // The length in bytes of the instruction at a virtual address, read as disassemble()
    // reads it; 0 when it cannot be decoded.
    uint32_t instruction_length(uint32_t vaddr);

    // ---- Unicorn workarounds (hvsim/engine/quirks/), valid inside hooks
    // Unicorn's exception nesting state (hvsim/engine/quirks/): never reset by the engine itself;
    // inside the interrupt hook, what the exception being reported carries.
    ExceptionState &exception_state() { return *exceptions_; }
    // Empties the engine's TLB: host writes to page tables count only after it.
    void flush_tlb();
    // Switches the current privilege level to 0 or 3 from the host, loading CS and SS with
    // the given selectors from the guest's GDT (Unicorn refuses such loads directly).
    // False if Unicorn refused a load; the registers are then unchanged.
    bool set_privilege(int cpl, uint16_t cs, uint16_t ss);

    size_t marker_site_count() const { return markers_.size(); }

    // Adds a hook for the platform; same as uc_hook_add but keeps the handle for ~Machine.
    uc_hook add_hook(int type, void *callback, void *user_data, uint64_t begin = 1,
                     uint64_t end = 0, int extra = -1);

  private:
    friend struct MachineHooks;
    bool run_engine(std::optional<uint32_t> until);
    void handle_engine_error(uc_err err);
    // Ends the run when the time budget is spent; `at` names where.
    void check_clock(uint32_t at);
    // The instruction count reached due_: the budget, the clock or the platform's deadline.
    void reach_due(uint32_t at);
    void refresh_due(); // due_ from the three
    // Bytes of the software interrupt instruction that raised `vector` and left EIP after
    // itself (INT3 and INTO are one byte, INT n two).
    uint32_t trap_length(uint32_t vector);
    void release();
    // Raises `vector` at EIP through the platform, as the processor would have.
    void deliver_fault(uint32_t vector, std::optional<uint32_t> error_code);
    // From a hook: stop the engine and raise `vector` at the current EIP once it returned.
    void fault_after_stop(uint32_t vector, std::optional<uint32_t> error_code);
    // Corrects an invalid opcode the engine raises where the processor faults otherwise.
    void refine_invalid_opcode(Interrupt &irq);
    struct PendingFault {
        uint32_t vector;
        std::optional<uint32_t> error_code;
        uint32_t at;
    };
    std::optional<PendingFault> pending_fault_;
    // A null selector in DS or ES: an access through it faults #GP(0) before it happens.
    uint32_t null_segments_ = 0;             // bit 0 DS, bit 1 ES, as last read
    bool segments_stale_ = true;             // DS or ES may have changed since
    std::optional<uint32_t> null_access_at_; // the access the current run stops before
    uint32_t null_access_segments_ = 0;      // the null segments it goes through
    uint32_t null_data_segments() const;
    // At the start of a block: `loads` it changes DS or ES at its end; `ds_access` and
    // `es_access` its first accesses through them (~0: none).
    void check_null_segments(bool loads, uint64_t ds_access, uint64_t es_access, uint32_t block);
    void marker_stop(uint32_t address);
    void port_stop(uint32_t address);
    void system_stop(uint32_t address, const SystemInstruction &insn);
    // The system instruction at `vaddr` now, as the block scan decodes it; nullopt for none.
    std::optional<SystemInstruction> system_instruction_at(uint32_t vaddr);
    uint32_t port_access(uint16_t port, unsigned size, bool out, uint32_t value);
    void take_marker(uint32_t address);
    void call_simulator(uint32_t address);
    void arm_new_sites(uint64_t address, uint32_t size);

    Config config_;
    ControlRegisters *controls_ = nullptr;
    uc_engine *uc_ = nullptr;
    uint8_t *ram_ = nullptr;
    ElfImage image_;
    Platform *platform_ = nullptr;
    bool booted_ = false;
    bool started_ = false;

    EndReason reason_ = EndReason::none;
    std::string detail_;
    std::optional<int32_t> exit_status_;
    std::optional<uint32_t> spin_address_;
    std::optional<uint32_t> until_;
    bool until_hit_ = false;
    uc_hook until_hook_ = 0;
    bool until_hook_set_ = false;
    bool stop_requested_ = false;         // a hook stopped the engine (stop(), resume_at(), until)
    size_t capstone_ = 0;                 // csh
    size_t capstone16_ = 0;               // csh, for code run in real-address mode
    std::optional<uint32_t> block_start_; // see block_start()

    BoundedRecord<std::string> log_;
    std::optional<std::optional<std::string>> kernel_name_; // as Result::kernel_name
    BoundedRecord<PortAccess> ports_;
    BoundedRecord<SimOp> sim_ops_;
    BoundedRecord<std::string> diagnostics_;
    bool closing_note_ = false; // diagnostics were refused
    RunRecords records() const; // the records as the result holds them
    std::function<void(const std::string &)> log_sink_;
    // Adds `item` to `list`; the first entry refused gets a diagnostic naming `what`.
    // The stored entry, or nullptr.
    template <typename T> T *record(BoundedRecord<T> &list, T item, const char *what);

    uint64_t instructions_ = 0;
    uint64_t idle_ = 0; // instruction-clock time spent in HLT
    // The block hook does nothing but count until instructions_ reaches due_: the least of
    // the instruction budget, the next look at the wall clock and the platform's deadline,
    // or 0 while the machine has work at the next block start (the flags below, the null
    // segments).
    uint64_t due_ = 0;
    uint64_t clock_due_ = 0;               // instructions_ at the next look at the clock
    uint64_t clock_every_ = 0;             // instructions between two looks at the clock (adapts)
    std::optional<uint64_t> platform_due_; // the platform's deadline, as an instruction count
    bool deadline_stale_ = true;           // ask the platform again
    bool irq_check_ = true;                // Platform::on_interrupt_line at the next block
    bool block_hook_ = false;              // Platform::counts_blocks()
    std::chrono::steady_clock::time_point last_clock_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::duration used_{};
    std::vector<uc_hook> hooks_;
    MarkerSites markers_;
    std::map<uint32_t, SystemInstruction> system_sites_; // the system instructions stopped at
    // The paging instructions caught by a code hook of their own (emulates_paging_instructions):
    // hooks added for the block's new sites, true when there were any (the block is then
    // translated again).
    std::map<uint32_t, SystemInstruction> paging_sites_;
    // The last block with system instructions to start, whose count includes them.
    uint64_t system_block_ = ~0ull;
    uint32_t system_block_size_ = 0;
    // Instructions in [from, to), decoded as the block scan decodes them.
    uint32_t instructions_between(uint32_t from, uint32_t to);
    bool hook_paging_sites(const std::vector<std::pair<uint32_t, SystemInstruction>> &system);
    bool keep_exits_ = false;     // the next start keeps the engine's exits (markers_.stopped)
    uint64_t retranslations_ = 0; // blocks dropped for translating again since the last flush
    std::optional<uint32_t> stale_exit_; // the last stop at no site, translated again
    // A string port instruction (INS, OUTS) permitted at CPL > IOPL: the engine runs it
    // itself, so its block is not stopped at it again until the run has moved on.
    std::optional<uint32_t> string_port_passed_;

    std::unique_ptr<struct BlockCache> blocks_;
    struct BlockHot *hot_blocks_; // blocks_'s first table, read by the hook for every block
    std::unique_ptr<class ExceptionState> exceptions_;
    std::optional<Result> final_;
};

} // namespace hvsim
