// The machine: the engine and RAM, the hooks every boot installs, and the run loop.
#include "hvsim/engine/machine.h"

#include <capstone/capstone.h>
#include <fmt/format.h>
#include <sys/mman.h>

#include <stdexcept>

#include "hvsim/engine/block_cache.h"
#include "hvsim/engine/instruction_length.h"
#include "hvsim/engine/machine_hooks.h"
#include "hvsim/engine/machine_parts.h"
#include "hvsim/engine/quirks/exception_state.h"

namespace hvsim {

namespace {

constexpr uint32_t translation_buffer_bytes = 128u << 20;
constexpr uint64_t retranslations_per_flush = 4096;

} // namespace

void uc_check(uc_err err, const char *what) {
    if (err != UC_ERR_OK)
        throw std::runtime_error(fmt::format("{}: {}", what, uc_strerror(err)));
}

Machine::Machine(Config config)
    : config_(config), records_(config), blocks_(std::make_unique<BlockCache>()),
      hot_blocks_(blocks_->hot.data()) {
    if (config_.ram_size % 4096 != 0 || config_.ram_size < (1ull << 20) ||
        config_.ram_size > (3ull << 30))
        throw InputError(fmt::format("memory size {} bytes: must be a multiple of 4 KiB between "
                                     "1 MiB and 3 GiB",
                                     config_.ram_size));
    try {
        void *p = mmap(nullptr, config_.ram_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("cannot map the guest memory");
        ram_ = static_cast<uint8_t *>(p);
        // A guest touches its memory sparsely: zeroing a 2 MiB huge page for each first touch
        // would cost more than the run itself.
        madvise(p, config_.ram_size, MADV_NOHUGEPAGE);
        uc_check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "uc_open");
        uc_check(uc_ctl_set_cpu_model(uc_, engine_cpu_model), "uc_ctl_set_cpu_model");
        // The engine's buffer of translated code (1 GiB unless told) fills before anything in
        // it is dropped, and the engine itself empties a full one at a moment that is not safe
        // for the hooks here. A smaller buffer that the run loop empties between two runs of
        // the engine, long before it is full, keeps both the process and the engine sound.
        uc_check(uc_ctl_set_tcg_buffer_size(uc_, translation_buffer_bytes),
                 "uc_ctl_set_tcg_buffer_size");
        if (cs_open(CS_ARCH_X86, CS_MODE_32, &capstone_) != CS_ERR_OK ||
            cs_open(CS_ARCH_X86, CS_MODE_16, &capstone16_) != CS_ERR_OK)
            throw std::runtime_error("cannot open the disassembler");
        exceptions_ = std::make_unique<ExceptionState>(uc_);
    } catch (...) {
        release();
        throw;
    }
}

Machine::~Machine() {
    release();
}

void Machine::release() {
    exceptions_.reset();
    // uc_close only releases the engine's memory and always answers UC_ERR_OK; the machine
    // is going (a destructor, or a constructor that failed), so no run is left to end.
    if (uc_) {
        [[maybe_unused]] const uc_err closed = uc_close(uc_);
    }
    uc_ = nullptr;
    if (capstone_)
        cs_close(&capstone_);
    if (capstone16_)
        cs_close(&capstone16_);
    if (ram_)
        munmap(ram_, config_.ram_size);
    ram_ = nullptr;
}

void Machine::fail(const char *why) noexcept {
    if (reason_ == EndReason::none) {
        reason_ = EndReason::internal_error;
        try {
            detail_ = why;
        } catch (...) {
            detail_.clear();
        }
    }
    stop_requested_ = true;
    // The one engine result left unread: the run has ended already, so a stop the engine
    // refused leaves nothing more to say (the run loop ends at the engine's return), and
    // engine_ok would come back here.
    [[maybe_unused]] const uc_err refused = uc_emu_stop(uc_);
}

void Machine::load(ElfImage image) {
    if (booted_)
        throw InputError("the machine has already booted");
    image_ = std::move(image);
}

uc_hook Machine::add_hook(int type, void *callback, void *user_data, uint64_t begin, uint64_t end,
                          int extra) {
    uc_hook h = 0;
    uc_err err = extra >= 0 ? uc_hook_add(uc_, &h, type, callback, user_data, begin, end, extra)
                            : uc_hook_add(uc_, &h, type, callback, user_data, begin, end);
    uc_check(err, "uc_hook_add");
    hooks_.push_back(h);
    return h;
}

void Machine::boot(Platform &platform) {
    if (booted_)
        throw InputError("the machine has already booted");
    if (image_.segments().empty())
        throw InputError("no program loaded");
    platform_ = &platform;
    const auto reserved = platform.reserved_ranges(*this);
    for (const ElfSegment &s : image_.segments()) {
        uint64_t end = uint64_t(s.paddr) + s.memsz;
        if (end > config_.ram_size)
            throw InputError(fmt::format("{}: segment at 0x{:08x}-0x{:08x} lies outside the {} "
                                         "KiB of guest memory",
                                         image_.name(), s.paddr, end, config_.ram_size >> 10));
        for (auto [b, e] : reserved)
            if (s.paddr < e && b < end)
                throw InputError(fmt::format("{}: segment at 0x{:08x}-0x{:08x} overlaps the "
                                             "loader's data at 0x{:08x}-0x{:08x}",
                                             image_.name(), s.paddr, end, b, e));
    }
    platform.map_memory(*this);
    for (const ElfSegment &s : image_.segments()) {
        std::memcpy(ram_ + s.paddr, s.bytes.data(), s.filesz);
        std::memset(ram_ + s.paddr + s.filesz, 0, s.memsz - s.filesz);
    }
    add_hook(UC_HOOK_BLOCK, reinterpret_cast<void *>(MachineHooks::block), this);
    add_hook(UC_HOOK_INTR, reinterpret_cast<void *>(MachineHooks::interrupt), this);
    add_hook(UC_HOOK_INSN, reinterpret_cast<void *>(MachineHooks::port_in), this, 1, 0,
             UC_X86_INS_IN);
    add_hook(UC_HOOK_INSN, reinterpret_cast<void *>(MachineHooks::port_out), this, 1, 0,
             UC_X86_INS_OUT);
    add_hook(UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(MachineHooks::unmapped), this);
    add_hook(UC_HOOK_INSN, reinterpret_cast<void *>(MachineHooks::syscall), this, 1, 0,
             UC_X86_INS_SYSCALL);
    add_hook(UC_HOOK_INSN, reinterpret_cast<void *>(MachineHooks::sysenter), this, 1, 0,
             UC_X86_INS_SYSENTER);
    // Runs end from hooks only: with exits enabled and none given, no address ends a run.
    uc_check(uc_ctl_exits_enable(uc_), "uc_ctl_exits_enable");
    block_hook_ = platform.counts_blocks();
    platform.install_hooks(*this);
    platform.enter(*this);
    booted_ = true;
}

void Machine::handle_engine_error(uc_err err) {
    uint32_t at = eip();
    std::string where = describe(at);
    std::string insn = disassemble(at);
    if (!insn.empty())
        where += ": " + insn;
    switch (err) {
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT:
    case UC_ERR_FETCH_PROT:
    case UC_ERR_READ_UNALIGNED:
    case UC_ERR_WRITE_UNALIGNED:
    case UC_ERR_FETCH_UNALIGNED:
    case UC_ERR_EXCEPTION:
        stop(EndReason::unhandled_fault, fmt::format("{} at {}", uc_strerror(err), where));
        break;
    default:
        stop(EndReason::internal_error, fmt::format("{} at {}", uc_strerror(err), where));
    }
}

bool Machine::run_engine(std::optional<uint32_t> until) {
    if (!booted_)
        throw std::logic_error("the machine has not booted");
    until_ = until;
    until_hit_ = false;
    auto start_budget =
        config_.time_budget - std::chrono::duration_cast<std::chrono::milliseconds>(used_);
    last_clock_ = std::chrono::steady_clock::now();
    deadline_ = last_clock_ + start_budget;
    if (start_budget.count() <= 0)
        stop(EndReason::time_budget, fmt::format("{} ms of wall time used, at {}",
                                                 config_.time_budget.count(), describe(eip())));
    while (!ended() && !until_hit_) {
        platform_->before_run(*this);
        stop_requested_ = false;
        started_ = true;
        if (!keep_exits_)
            markers_.stopped(std::nullopt);
        keep_exits_ = false;
        uc_check(markers_.commit(uc_), "uc_ctl_set_exits");
        // Code dropped for translating again stays in the buffer of translated code, and a
        // marker in a loop is translated again at every call: empty the buffer here, where
        // no hook is running, well before it fills.
        if (retranslations_ >= retranslations_per_flush) {
            uc_check(uc_ctl_flush_tb(uc_), "uc_ctl_flush_tb");
            retranslations_ = 0;
        }
        segments_stale_ = true; // the host may have written them
        irq_check_ = true;      // and EFLAGS and the devices
        deadline_changed();
        // The instructions before a null-segment access in its block run up to a hook at
        // the access (the hook applies only once the block is translated again).
        uc_hook null_hook = 0;
        if (null_access_at_) {
            uc_check(uc_hook_add(uc_, &null_hook, UC_HOOK_CODE,
                                 reinterpret_cast<void *>(MachineHooks::null_access), this,
                                 *null_access_at_, *null_access_at_),
                     "uc_hook_add");
            engine_ok(uc_ctl_remove_cache(uc_, uint64_t(*null_access_at_),
                                          uint64_t(*null_access_at_) + 1),
                      "uc_ctl_remove_cache");
            exceptions_->reset();
        }
        auto t0 = std::chrono::steady_clock::now();
        uc_err err = uc_emu_start(uc_, eip(), 0, 0, 0);
        used_ += std::chrono::steady_clock::now() - t0;
        if (null_hook) {
            engine_ok(uc_hook_del(uc_, null_hook), "uc_hook_del");
            null_access_at_.reset();
        }
        if (pending_fault_) {
            PendingFault f = *pending_fault_;
            pending_fault_.reset();
            if (!ended() && !until_hit_) {
                set_reg(UC_X86_REG_EIP, f.at);
                deliver_fault(f.vector, f.error_code);
            }
            continue;
        }
        if (ended() || until_hit_)
            break;
        if (err == UC_ERR_INSN_INVALID) {
            deliver_fault(6, std::nullopt);
            continue;
        }
        if (err != UC_ERR_OK) {
            handle_engine_error(err);
            break;
        }
        check_clock(eip());
        if (ended())
            break;
        if (stop_requested_)
            continue;
        // The engine returned by itself: at a marker site, or after a HLT. Sites are linear
        // addresses; EIP is an offset in the code segment in real-address mode.
        const uint32_t at = code_linear(eip());
        const bool marker = markers_.armed(at);
        if (marker || markers_.port_stop(at)) {
            markers_.stopped(at);
            keep_exits_ = true;
            stale_exit_.reset();
            if (marker)
                marker_stop(at);
            else
                port_stop(at);
            continue;
        }
        uint8_t prev = 0;
        if (read_virt(at - 1, &prev, 1) && prev == 0xF4) {
            if (platform_->on_halt(*this))
                continue;
            bool interrupts = (reg(UC_X86_REG_EFLAGS) & x86::eflags_if) != 0;
            stop(EndReason::halt, platform_->place(*this, at - 1,
                                                   interrupts ? " with interrupts enabled"
                                                              : " with interrupts disabled"));
        } else if (stale_exit_ != at) {
            // An exit of a site disarmed since, in code translated under another mapping:
            // translate it again, once.
            stale_exit_ = at;
            arm_new_sites(at & 0xFFF ? at - 1 : at, 3);
            continue;
        } else {
            stop(EndReason::internal_error,
                 fmt::format("the processor stopped by itself at {}", describe(at)));
        }
    }
    until_.reset();
    return until_hit_ && !ended();
}

Result Machine::run() {
    while (!ended())
        run_engine(std::nullopt);
    return result();
}

bool Machine::run_until(uint32_t address) {
    if (!booted_)
        throw std::logic_error("the machine has not booted");
    if (ended())
        return false;
    if (eip() == address)
        return true;
    uc_hook h = 0;
    uc_check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(MachineHooks::until), this,
                         address, address),
             "uc_hook_add");
    // The hook applies only to code translated after it was added. With paging on,
    // remove_cache walks the tables at the address; a fault there is swallowed but leaves
    // the nesting state behind, which would turn the next fault into a double fault.
    // The range in 64 bits: a 32-bit end would wrap at the top of the address space, and
    // the engine reads its arguments as 64-bit values.
    if (!engine_ok(uc_ctl_remove_cache(uc_, uint64_t(address), uint64_t(address) + 1),
                   "uc_ctl_remove_cache")) {
        engine_ok(uc_hook_del(uc_, h), "uc_hook_del");
        return false;
    }
    exceptions_->reset();
    bool hit = run_engine(address);
    if (!engine_ok(uc_hook_del(uc_, h), "uc_hook_del"))
        return false;
    return hit;
}

bool Machine::run_until(std::string_view symbol_name) {
    auto address = symbol(symbol_name);
    if (!address)
        throw InputError(fmt::format("unknown symbol '{}'", symbol_name));
    return run_until(*address);
}

bool Machine::hook_paging_sites(const std::vector<std::pair<uint32_t, SystemInstruction>> &system) {
    constexpr size_t most = 256; // each hook is looked at in every translation
    bool added = false;
    for (const auto &[at, sys] : system) {
        if (sys.kind < SystemInstruction::invlpg || paging_sites_.count(at) ||
            paging_sites_.size() >= most)
            continue;
        add_hook(UC_HOOK_CODE, reinterpret_cast<void *>(MachineHooks::paging_site), this, at, at);
        paging_sites_[at] = sys;
        added = true;
    }
    return added;
}

uint32_t Machine::instructions_between(uint32_t from, uint32_t to) {
    uint8_t bytes[2 * 4096];
    if (to <= from || to - from > sizeof bytes || !read_virt(from, bytes, to - from))
        return 0;
    cs_insn *insn = nullptr;
    const size_t count = cs_disasm(capstone_, bytes, to - from, from, 0, &insn);
    if (count)
        cs_free(insn, count);
    return static_cast<uint32_t>(count);
}

std::optional<SystemInstruction> Machine::system_instruction_at(uint32_t vaddr) {
    uint8_t bytes[16];
    // The bytes up to the page's end in one read, the next page's only when that is readable.
    const size_t first = std::min<size_t>(sizeof bytes, 4096 - (vaddr & 0xFFF));
    size_t n = 0;
    if (read_virt(vaddr, bytes, first)) {
        n = first;
        if (n < sizeof bytes && uint64_t(vaddr) + sizeof bytes <= UINT32_MAX + 1ull &&
            read_virt(uint32_t(vaddr + n), bytes + n, sizeof bytes - n))
            n = sizeof bytes;
    }
    cs_insn *insn = nullptr;
    const size_t count = cs_disasm(capstone_, bytes, n, vaddr, 1, &insn);
    if (count == 0)
        return std::nullopt;
    auto sys = MachineHooks::system_instruction(insn[0], platform_->emulates_paging_instructions());
    cs_free(insn, count);
    return sys;
}

} // namespace hvsim
