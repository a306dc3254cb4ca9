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
#include "hvsim/engine/elf_image.h"
#include "hvsim/protocol/marker_sites.h"
#include "hvsim/protocol/run_records.h"
#include "hvsim/result/verdict.h"

namespace hvsim {

class Machine;
class ExceptionState;

// Why a run ended.
enum class EndReason {
    none,               // not ended (a partial run stopped at its target)
    spin,               // a block that is a jump to itself (EB FE, E9 FB FF FF FF)
    halt,               // HLT (detail says whether interrupts were enabled)
    triple_fault,       // delivery of a double fault failed: the machine resets
    guest_exit,         // the guest ended itself (exit hypercall); exit_status is set
    instruction_budget, // Config::instruction_budget executed
    time_budget,        // Config::time_budget of wall time used
    unhandled_fault,    // an exception or memory access nobody could handle
    internal_error,     // the machine itself failed (Unicorn error, broken invariant)
    debug_exit,         // a write to the PC's isa-debug-exit port (hvsim/pc/pc_devices.h)
};
std::string_view to_string(EndReason reason);

// A descriptor-table register (GDTR/IDTR: selector and flags 0) or a segment register as
// the processor caches it.
struct SegmentCache {
    uint16_t selector = 0;
    uint32_t base = 0;
    uint32_t limit = 0;
    uint32_t flags = 0;
};

struct Registers {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0, esp = 0;
    uint32_t eip = 0, eflags = 0;
    uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
    uint32_t cr0 = 0, cr2 = 0, cr3 = 0, cr4 = 0;
    SegmentCache gdtr, idtr, tr, ldtr;
};

// The 80x25 text screen read from RAM at 0xB8000.
struct Screen {
    static constexpr int rows = 25, columns = 80;
    std::array<std::string, rows> text;                          // characters, 80 per line
    std::array<std::array<uint8_t, columns>, rows> attributes{}; // attribute bytes
    std::string joined() const; // the 25 lines, each ending in '\n'
};

// An exception or interrupt as the Machine hands it to the Platform.
struct Interrupt {
    uint32_t vector = 0;
    uint32_t instruction = 0;           // address of the instruction that raised it
    std::optional<uint32_t> error_code; // present for 8, 10-14, 17 (and injected ones)
    bool software = false;              // INT n / INT3 / INTO: EIP is already after the instruction
    bool injected = false;              // made by Machine::inject_exception
    bool external = false; // a device's interrupt request (EIP is the next instruction)
};

// A run's outcome: how it ended, the machine's state at the end, and its records whole.
struct Result : RunRecords {
    EndReason reason = EndReason::none;
    std::string detail;  // one line, e.g. "at 0x00101234 (panic+0x4f)"
    std::string summary; // the program's summary line for this run

    Registers registers;
    Screen screen;
    uint64_t instructions = 0;
    double seconds = 0;
    std::optional<uint32_t> spin_address;
    std::string spin_symbol;
    std::optional<int32_t> exit_status; // guest runs
    // The judge's verdict (hvsim/result/verdict.h) of a run that ran the image; summary is its
    // line.
    std::optional<Verdict> verdict;
};

// A system instruction the machine stopped before (Platform::on_system_instruction).
struct SystemInstruction {
    enum Kind { rdmsr, wrmsr, rdtsc, rdtscp, mov_to_cr4 } kind = rdmsr;
    uint32_t address = 0, length = 0;
    int source = 0; // MOV to CR4: the general register (UC_X86_REG_*) it copies
};

// Boot-specific behaviour. The Machine calls these; every default is the plain behaviour.
class Platform {
  public:
    virtual ~Platform() = default;
    virtual std::string_view name() const = 0;

    // Before anything is copied: make guest RAM reachable (the host boot maps all of it at
    // Unicorn address 0; the hypervisor builds its own address space).
    virtual void map_memory(Machine &m) = 0;
    // Physical ranges [begin, end) the program's segments must not overlap (the loader's own
    // data). Checked by boot(), which throws InputError.
    virtual std::vector<std::pair<uint64_t, uint64_t>> reserved_ranges(Machine &) { return {}; }
    // After the segments are in RAM and the Machine's own hooks are added, before the first
    // run: add the platform's hooks here (translated code does not see later hooks).
    virtual void install_hooks(Machine &) {}
    // Registers and memory at entry (Multiboot record, guest-boot registers, ...).
    virtual void enter(Machine &m) = 0;

    // Every exception, INT n and invalid opcode (as vector 6). Return true when handled:
    // the machine continues at whatever EIP/ESP the handler left. Return false to end the
    // run as an unhandled fault. The
    // Machine has already reset Unicorn's exception nesting state.
    virtual bool on_interrupt(Machine &m, const Interrupt &irq) = 0;
    // An access outside every mapped Unicorn region (type is a uc_mem_type). Return true
    // when the access can be retried (the hook mapped something). Never deliver a guest
    // fault from here: EIP and EFLAGS are stale.
    virtual bool on_unmapped(Machine &, int /*type*/, uint64_t /*addr*/, int /*size*/) {
        return false;
    }
    // Every IN/OUT before it is recorded. For IN, `value` is what the guest reads (the
    // Machine preset it to all ones: nobody answers). Return false to suppress it (the
    // platform then ends the run or arranges a fault itself).
    virtual bool on_port(Machine &, PortAccess &) { return true; }
    // HLT. Return true to resume after it (e.g. an interrupt was made pending).
    virtual bool on_halt(Machine &) { return false; }
    // A jump to itself about to run, from a block start. Return true when time ran on to an
    // interrupt that was delivered (the processor is not dead: IF is set and a source can
    // still fire), false when nothing can wake it and the run ends as a spin.
    virtual bool on_spin(Machine &) { return false; }
    // A simulator call, after the machine answered it (EAX holds the answer: unchanged for
    // operations 2 and 8, 0 for the others). The engine never executes the marker itself, so
    // this is where a platform sees the call's registers or gives another answer.
    virtual void on_simulator_call(Machine &, const SimOp &) {}
    // IN and OUT (INS and OUTS too where checks_string_io()) at CPL > IOPL, before they run, with
    // EIP at the instruction: false raises #GP(0) there. Only consulted when
    // checks_io_permission().
    virtual bool checks_io_permission() const { return false; }
    // INS and OUTS checked as IN and OUT are (a platform that checks them itself on the
    // port access says false).
    virtual bool checks_string_io() const { return false; }
    virtual bool io_permitted(Machine &, uint16_t /*port*/, unsigned /*size*/) { return true; }
    // RDMSR, WRMSR, RDTSC, RDTSCP and MOV to CR4, when emulates_system_instructions():
    // the machine stops before each (found when its block is first seen), raises #GP(0)
    // where the privilege rules refuse it (RDMSR, WRMSR and MOV to CR4 above CPL 0; RDTSC
    // and RDTSCP above CPL 0 with CR4.TSD), and otherwise hands it here with EIP at it. The
    // platform carries it out, registers and EIP past it, or raises a fault itself.
    virtual bool emulates_system_instructions() const { return false; }
    virtual void on_system_instruction(Machine &, const SystemInstruction &) {}
    // The platform's time: the instruction clock (Machine::now()) at which something of
    // its own is next due, nullopt when nothing is. The machine runs the engine up to that
    // time without looking at the platform, then calls on_deadline at a block start (an
    // instruction boundary) and asks again. It also asks again after every port access,
    // interrupt, HLT and simulator call, and after Machine::deadline_changed().
    virtual std::optional<uint64_t> next_deadline(Machine &) { return std::nullopt; }
    virtual void on_deadline(Machine &) {}
    // At a block start after the interrupt line may have changed: a device raised it
    // (Machine::interrupt_line_changed()) or IF may have (STI, POPF, IRET, a delivery, the
    // host's EFLAGS writes, a new start of the engine). A platform with an interrupt
    // controller delivers its request here.
    virtual void on_interrupt_line(Machine &) {}
    // At the start of every translated block, before it runs, only when counts_blocks():
    // a platform whose own clock is the number of blocks.
    virtual bool counts_blocks() const { return false; }
    virtual void on_block(Machine &, uint32_t /*address*/) {}
    // Where a halt or a spin ended the run: "0x00101234 (panic+0x4f)" and `note` after it
    // by default; a platform that knows whose code ran may say so.
    virtual std::string place(Machine &m, uint32_t address, std::string_view note);
    // Virtual -> physical for the inspection helpers; nullopt when not mapped. The default
    // is the identity (no paging of the guest's own).
    virtual std::optional<uint32_t> translate(Machine &, uint32_t vaddr) { return vaddr; }
    // The same as the processor translates it now, which is how a debugger reads a real
    // machine; a simulator call's text is read this way. A shadow-paging hypervisor has
    // there only the pages the guest has touched since they were last dropped.
    virtual std::optional<uint32_t> translate_in_force(Machine &m, uint32_t vaddr) {
        return translate(m, vaddr);
    }
    // "symbol+0x4f" for an address the program's own symbols do not name (the reference
    // PC names a guest's addresses by the module that is the image); "" for none.
    virtual std::string describe_other(uint32_t /*address*/) const { return {}; }
    // The run ended: last chance to add to the result (exit status, diagnostics).
    virtual void on_end(Machine &, Result &) {}
};

struct Config {
    uint64_t ram_size = 32ull << 20;               // bytes, a multiple of 4 KiB, 1 MiB .. 3 GiB
    uint64_t instruction_budget = 0;               // 0: unlimited
    std::chrono::milliseconds time_budget{10'000}; // wall time of all runs together
    // Entries kept of each record (log, port trace, simulator operations, and the
    // hypervisor's hypercalls and deliveries); later ones are only counted, so that a guest
    // looping on OUT or a hypercall until the budget ends cannot exhaust the host's memory.
    size_t record_limit = 1u << 18;
    // Bytes kept of each record, texts included: a guest logging long lines in a loop
    // reaches this long before the entry limit.
    size_t record_bytes = 8u << 20;
};

class Machine {
  public:
    static constexpr uint32_t marker_base = 0x0B2F0000;
    static constexpr uint32_t text_limit = 4096; // longest op-2/op-8 text read, with its zero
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
    Registers registers() const;
    uint32_t eip() const;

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
    uint32_t port_access(uint16_t port, unsigned size, bool out, uint32_t value);
    void take_marker(uint32_t address);
    void call_simulator(uint32_t address);
    void arm_new_sites(uint64_t address, uint32_t size);

    Config config_;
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
    bool stop_requested_ = false; // a hook stopped the engine (stop(), resume_at(), until)
    size_t capstone_ = 0;         // csh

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
