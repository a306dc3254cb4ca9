// The hypervisor platform: guest entry, hypercalls, fault and interrupt delivery, the
// two guest contexts and the timer. The memory unit is hvsim/hypervisor/shadow_mmu.
#include "hvsim/hypervisor/hypervisor.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "hvsim/engine/quirks/exception_state.h"
#include "hvsim/hypervisor/hypercalls.h"
#include "hvsim/hypervisor/shadow_mmu.h"
#include "hvsim/x86/x86_records.h"
#include "kernel/hv/hv_rules.h"

namespace hvsim {

using namespace guest_layout;

namespace {

constexpr uint32_t eflags_iopl3 = x86_eflags_iopl(3);
// The flags a guest may choose for the user context (hv.h).
constexpr uint32_t eflags_user_choice = HV_IRET_EFLAGS_CHOICE;
constexpr uint32_t cr0_et = X86_CR0_ET, cr0_wp = X86_CR0_WP;

// Up to 15 bytes of the instruction at `at`, as the guest's translation has them now.
size_t instruction_bytes(Machine &m, uint32_t at, uint8_t (&bytes)[15]) {
    size_t n = 0;
    while (n < sizeof bytes && uint64_t(at) + n <= UINT32_MAX &&
           m.read_virt(uint32_t(at + n), bytes + n, 1))
        ++n;
    return n;
}

} // namespace

Hypervisor::Hypervisor(GuestConfig config)
    : config_(std::move(config)), hypercalls_(config_.keep_trace ? config_.machine.record_limit : 0,
                                              config_.machine.record_bytes),
      delivered_(config_.keep_trace ? config_.machine.record_limit : 0,
                 config_.machine.record_bytes) {
    maxvaddr_ = config_.maxvaddr.value_or(default_maxvaddr);
    if (maxvaddr_ > default_maxvaddr)
        throw InputError(fmt::format("--maxvaddr 0x{:08x} reaches into the hypervisor's area at "
                                     "0x{:08x}",
                                     maxvaddr_, hv_area_base));
    // The boot protocol promises the guest at least the low 16 MiB at their own addresses.
    if (maxvaddr_ < lowest_maxvaddr)
        throw InputError(fmt::format("--maxvaddr 0x{:08x} leaves the guest less than the low "
                                     "16 MiB (the least is 0x{:08x})",
                                     maxvaddr_, lowest_maxvaddr));
    mmu_ = std::make_unique<ShadowMmu>(
        ShadowMmu::Faults{bug(HvBug::no_user_check), bug(HvBug::shifted_frames),
                          bug(HvBug::skip_invlpg), bug(HvBug::no_accessed_dirty),
                          bug(HvBug::read_only_writable), bug(HvBug::ignore_directory_rights),
                          bug(HvBug::no_directory_flush)},
        maxvaddr_);
}

Hypervisor::~Hypervisor() = default;

std::map<uint32_t, uint64_t> Hypervisor::hypercall_counts() const {
    return counts_;
}

Hypercall *Hypervisor::record(Machine &m, const Hypercall &h) {
    auto count = counts_.find(h.op);
    if (count != counts_.end())
        ++count->second;
    else if (counts_.size() < counted_ops)
        counts_.emplace(h.op, 1);
    else
        ++other_calls_;
    if (!config_.keep_trace)
        return nullptr;
    BoundedRecord<Hypercall>::Full full;
    Hypercall *kept = hypercalls_.add(h, &full);
    if (full != BoundedRecord<Hypercall>::Full::no)
        m.diagnostic(hypercalls_.refusal_note(full, "hypercalls"));
    return kept;
}

uint64_t Hypervisor::shadow_fills() const {
    return mmu_->fills();
}
uint64_t Hypervisor::cached_entries() const {
    return mmu_->cached();
}

void Hypervisor::map_memory(Machine &m) {
    frames_ = config_.frames.value_or(uint32_t(m.ram_size() / 4096));
    mmu_->map(m);
}

void Hypervisor::enter(Machine &m) {
    // Both contexts run at CPL 3 on the same flat pair.
    std::array<uint64_t, gdt_entries> gdt{};
    gdt[code_selector >> 3] =
        x86::encode_descriptor(0, 0xFFFFF, X86_ACCESS_CODE3, X86_FLAGS_4K_32BIT);
    gdt[data_selector >> 3] = x86::encode_descriptor(
        0, 0xFFFFF, x86_access_data(3) | X86_TYPE_ACCESSED, X86_FLAGS_4K_32BIT);
    uc_x86_mmr gdtr{0, hv_area_base + gdt_offset, sizeof gdt - 1, 0};
    if (uc_mem_write(m.uc(), hv_area_base + gdt_offset, gdt.data(), sizeof gdt) != UC_ERR_OK ||
        uc_reg_write(m.uc(), UC_X86_REG_GDTR, &gdtr) != UC_ERR_OK)
        throw InputError("the engine refused the hypervisor's descriptor table");
    m.set_reg(UC_X86_REG_CR4, 0);
    m.set_reg(UC_X86_REG_CR3, mmu_->shadow_directory());
    m.set_reg(UC_X86_REG_CR0, x86::cr0_pe | cr0_et | cr0_wp | x86::cr0_pg);
    m.flush_tlb();
    if (!m.set_privilege(3, code_selector, data_selector))
        throw InputError("the engine refused the guest's flat segments");
    for (int seg : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS})
        m.set_reg(seg, data_selector);
    m.set_reg(UC_X86_REG_EFLAGS, X86_EFLAGS_FIXED | eflags_iopl3);
    m.set_reg(UC_X86_REG_EAX, guest_magic);
    m.set_reg(UC_X86_REG_EBX, frames_);
    m.set_reg(UC_X86_REG_ECX, maxvaddr_);
    for (int r : {UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP})
        m.set_reg(r, 0);
    m.set_reg(UC_X86_REG_EIP, m.image().entry());
    entered_ = std::chrono::steady_clock::now();
}

std::optional<uint32_t> Hypervisor::translate(Machine &m, uint32_t vaddr) {
    return mmu_->peek(m, vaddr);
}

std::optional<uint32_t> Hypervisor::translate_in_force(Machine &, uint32_t vaddr) {
    return mmu_->in_force(vaddr);
}

bool Hypervisor::io_permitted(Machine &, uint16_t, unsigned) {
    // Consulted only where CPL > IOPL, which is the user context (IOPL 0): no port is its.
    return !user_context_;
}

bool Hypervisor::on_port(Machine &m, PortAccess &a) {
    if (!user_context_)
        return true;
    // IN and OUT were refused before they ran (io_permitted): the general protection fault
    // at the instruction, as x86 raises it. What reaches here is INS or OUTS, which the
    // machine does not check, with EIP at the start of their block: the first port
    // instruction from there is the one, since the first port access of a block from the
    // user context ends the run.
    uint32_t at = m.eip();
    for (int i = 0; i < 64; ++i) {
        uint8_t bytes[15];
        char name[8];
        hv_text t(name, sizeof name);
        const size_t n = instruction_bytes(m, at, bytes);
        if (hv_insn_decode(bytes, n, &t).kind == hv_insn_kind::privileged &&
            (std::strcmp(name, "ins") == 0 || std::strcmp(name, "outs") == 0)) {
            stop_event(m, hv_stop::privileged, event(13, false, 0u, 0), at);
            return false;
        }
        const uint32_t length = m.instruction_length(at);
        if (length == 0)
            break;
        at += length;
    }
    m.stop(EndReason::unhandled_fault,
           fmt::format("privileged instruction ({} port 0x{:04x}) in the user context in the "
                       "block at {}",
                       a.out ? "OUT" : "IN", a.port, m.describe(m.eip())));
    return false;
}

void Hypervisor::enter_context(Machine &m, bool user, uint32_t eip, uint32_t esp, uint32_t eflags) {
    mmu_->set_user_context(m, user);
    user_context_ = user;
    m.set_reg(UC_X86_REG_EFLAGS, eflags);
    m.set_reg(UC_X86_REG_ESP, esp);
    m.set_reg(UC_X86_REG_EIP, eip);
}

bool Hypervisor::deliver(Machine &m, uint32_t vector, std::optional<uint32_t> error_code,
                         uint32_t cr2, bool fault) {
    auto it = idt_.find(vector);
    if (it == idt_.end())
        return false;
    // Nothing is pushed and nothing has run: entering the handler again would fault again
    // in the same state, forever (a fetch fault does not even start a block).
    if (fault && m.eip() == it->second)
        return stop_event(m, hv_stop::entering_handler, event(vector, false, error_code, cr2),
                          m.eip());
    if (config_.keep_trace) {
        BoundedRecord<DeliveredEvent>::Full full;
        delivered_.add({vector, error_code, cr2, m.eip(), it->second, user_context_, m.port_count(),
                        m.sim_op_count(), hypercalls_.size()},
                       &full);
        if (full != BoundedRecord<DeliveredEvent>::Full::no)
            m.diagnostic("more deliveries than the record keeps: the later ones are not kept");
    }
    if (vector == 14 && error_code) { // a page fault, not INT 14
        guest_cr2_ = cr2;
        if (cr2 > maxvaddr_ && !fault_above_maxvaddr_)
            fault_above_maxvaddr_ = cr2;
    }
    // Handlers never return: nothing is pushed, and they run with interrupts disabled.
    if (user_context_)
        enter_context(m, false, it->second, trap_stack_, X86_EFLAGS_FIXED | eflags_iopl3);
    else
        enter_context(m, false, it->second, m.reg(UC_X86_REG_ESP),
                      m.reg(UC_X86_REG_EFLAGS) & ~x86::eflags_if);
    return true;
}

hv_event Hypervisor::event(uint32_t vector, bool software, std::optional<uint32_t> error_code,
                           uint32_t cr2) {
    hv_event e;
    e.vector = vector;
    e.software = software;
    e.has_error_code = error_code.has_value();
    e.error_code = error_code.value_or(0);
    e.cr2 = cr2;
    return e;
}

bool Hypervisor::stop_event(Machine &m, hv_stop how, const hv_event &e, uint32_t at) {
    uint8_t bytes[15];
    const size_t n = instruction_bytes(m, at, bytes);
    char detail[hv_detail_size];
    hv_text t(detail, sizeof detail);
    hv_write_stop(t, how, e, user_context_, at, bytes, n);
    blame(m, at);
    m.stop(EndReason::unhandled_fault, detail);
    return true;
}

void Hypervisor::blame(Machine &m, uint32_t at) {
    // What the rule book's bare address and short name leave out: the guest's symbol and
    // the whole instruction.
    const std::string insn = m.disassemble(at);
    m.diagnostic(
        fmt::format("the instruction at {}{}{}", m.describe(at), insn.empty() ? "" : ": ", insn));
}

bool Hypervisor::on_page_fault(Machine &m, uint32_t hw_error) {
    const uint32_t cr2 = m.reg(UC_X86_REG_CR2);
    const bool write = x86::PageFaultError::write(hw_error);
    const uint32_t guest_error = x86::PageFaultError::encode(false, write, user_context_);
    if (bug(HvBug::early_fault) && !early_fault_done_ && mmu_->was_invalidated(cr2)) {
        early_fault_done_ = true;
        return deliver(m, 14, guest_error, cr2) ||
               stop_event(m, hv_stop::no_handler, event(14, false, guest_error, cr2), m.eip());
    }
    // A fault through a shadow entry that already allowed the access means the engine did
    // not see the entry; one that keeps coming back is our invariant broken, not the guest's.
    const bool allowed_already = mmu_->allows(cr2, write);
    Access a = mmu_->access(m, cr2, write, true);
    switch (a.kind) {
    case Access::ok:
        if (!allowed_already) {
            repeated_faults_ = 0;
        } else if (++repeated_faults_ > 8) {
            char detail[hv_detail_size];
            hv_text t(detail, sizeof detail);
            hv_write_entry_does_not_take(t, cr2, m.eip());
            blame(m, m.eip());
            m.stop(EndReason::internal_error, detail);
        }
        return true;
    case Access::fault:
        return deliver(m, 14, a.error_code, cr2) ||
               stop_event(m, hv_stop::no_handler, event(14, false, a.error_code, cr2), m.eip());
    case Access::bad_table: {
        uint8_t bytes[15];
        const size_t n = instruction_bytes(m, m.eip(), bytes);
        char detail[hv_detail_size];
        hv_text t(detail, sizeof detail);
        hv_write_bad_table(t, cr2, user_context_, m.eip(), bytes, n, a.why.c_str());
        blame(m, m.eip());
        m.stop(EndReason::unhandled_fault, detail);
        return true;
    }
    }
    return false;
}

bool Hypervisor::on_interrupt(Machine &m, const Interrupt &irq) {
    if (irq.vector == hypercall_vector && irq.software)
        return hypercall(m);
    // INT 14 is a software interrupt like any other: no error code, no CR2, no page walk.
    if (irq.vector == X86_VECTOR_PAGE_FAULT && !irq.injected && !irq.software)
        return on_page_fault(m, irq.error_code.value_or(m.exception_state().error_code()));
    const uint32_t cr2 = m.reg(UC_X86_REG_CR2);
    const hv_event e = event(irq.vector, irq.software, irq.error_code, cr2);
    if (irq.vector == X86_VECTOR_GENERAL_PROTECTION && !irq.injected && !irq.software) {
        if (emulate(m))
            return true;
        uint8_t bytes[15];
        if (hv_is_privileged(bytes, instruction_bytes(m, m.eip(), bytes)))
            return stop_event(m, hv_stop::privileged, e, m.eip());
    }
    // A fault is blamed on the instruction at EIP, a software interrupt on itself.
    return deliver(m, irq.vector, irq.error_code, cr2, !irq.injected && !irq.software) ||
           stop_event(m, hv_stop::no_handler, e, irq.software ? irq.instruction : m.eip());
}

// The one privileged instruction the kernel context may use: MOV r32, CR2 (0F 20 /r with
// a register operand), which reads the address of the last page fault delivered to it.
bool Hypervisor::emulate(Machine &m) {
    uint8_t insn[hv_mov_cr2_length];
    if (user_context_ || !m.read_virt(m.eip(), insn, sizeof insn))
        return false;
    const int reg = hv_mov_cr2_register(insn, sizeof insn);
    if (reg < 0)
        return false;
    static constexpr int regs[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                    UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
    m.set_reg(regs[reg], bug(HvBug::wrong_cr2) ? 0 : guest_cr2_);
    m.set_reg(UC_X86_REG_EIP, m.eip() + hv_mov_cr2_length);
    return true;
}

void Hypervisor::tick(Machine &m) {
    if (++blocks_ % tick_blocks != 0 || m.ended())
        return;
    if (m.reg(UC_X86_REG_EFLAGS) & x86::eflags_if)
        deliver(m, HV_TIMER_VECTOR, std::nullopt, 0, false);
}

// The guest's own hv_exit ends the run before its first instruction, while its bytes are
// the image's, with the status at ESP+4: as the reference PC and the runner end it, so that
// a guest whose stack has written over the routine since ends the same on every road.
struct GuestExitHook {
    static void code(uc_engine *, uint64_t address, uint32_t, void *user) {
        auto *hv = static_cast<Hypervisor *>(user);
        hv->machine_->guarded([&] { hv->guest_exit_hook(*hv->machine_, uint32_t(address)); });
    }
};

void Hypervisor::install_hooks(Machine &m) {
    machine_ = &m;
    const auto at = m.symbol("hv_exit");
    if (!at)
        return;
    uint32_t size = 0;
    for (const ElfSymbol &sym : m.image().symbols())
        if (sym.name == "hv_exit" && sym.address == *at)
            size = sym.size;
    size = std::clamp<uint32_t>(size, 1, 64);
    for (const ElfSegment &seg : m.image().segments()) {
        if (*at < seg.vaddr || uint64_t(*at) + size > uint64_t(seg.vaddr) + seg.filesz)
            continue;
        hv_exit_at_ = *at;
        hv_exit_bytes_.assign(seg.bytes.begin() + (*at - seg.vaddr),
                              seg.bytes.begin() + (*at - seg.vaddr + size));
        m.add_hook(UC_HOOK_CODE, reinterpret_cast<void *>(GuestExitHook::code), this, *at, *at);
        return;
    }
}

void Hypervisor::guest_exit_hook(Machine &m, uint32_t address) {
    if (address != hv_exit_at_ || m.ended())
        return;
    std::vector<uint8_t> here(hv_exit_bytes_.size());
    if (!m.read_virt(address, here.data(), here.size()) || here != hv_exit_bytes_)
        return;
    if (user_context_ && hypercall_info(uint32_t(HvOp::exit)).caller == HvCaller::kernel)
        return; // refused by the hypercall itself
    std::string why;
    const auto status = read_guest_word(m, m.reg(UC_X86_REG_ESP) + 4, &why);
    if (!status)
        return; // the hypercall names the unreadable argument
    Hypercall h;
    h.op = uint32_t(HvOp::exit);
    h.from_user = user_context_;
    h.ports_before = m.port_count();
    h.sim_ops_before = m.sim_op_count();
    h.time_us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - entered_)
                             .count());
    h.args.push_back(*status);
    record(m, h);
    m.stop(EndReason::guest_exit, fmt::format("hv_exit({})", int32_t(*status)), int32_t(*status));
}

// A jump to itself with IF set and a handler for the tick: the blocks up to the next tick
// would all be this one, so the tick comes now.
bool Hypervisor::on_spin(Machine &m) {
    if (m.ended() || !(m.reg(UC_X86_REG_EFLAGS) & x86::eflags_if) || !idt_.count(HV_TIMER_VECTOR))
        return false;
    blocks_ += tick_blocks - blocks_ % tick_blocks;
    return deliver(m, HV_TIMER_VECTOR, std::nullopt, 0, false) && !m.ended();
}

std::optional<uint32_t> Hypervisor::read_guest_word(Machine &m, uint32_t vaddr, std::string *why) {
    uint8_t bytes[4];
    for (uint32_t i = 0; i < 4; ++i) {
        Access a = mmu_->access(m, vaddr + i, false, false);
        if (a.kind != Access::ok) {
            *why = a.kind == Access::bad_table ? a.why : "";
            return std::nullopt;
        }
        if (!m.read_phys(a.translation.frame | ((vaddr + i) & 0xFFF), &bytes[i], 1))
            return std::nullopt;
    }
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

bool Hypervisor::hypercall(Machine &m) {
    Hypercall h;
    h.op = m.reg(UC_X86_REG_EAX);
    h.from_user = user_context_;
    h.ports_before = m.port_count();
    h.sim_ops_before = m.sim_op_count();
    h.time_us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - entered_)
                             .count());
    const HypercallInfo info = hypercall_info(h.op);
    const std::string name = hypercall_name(h.op);
    const uint32_t esp = m.reg(UC_X86_REG_ESP);
    for (uint32_t i = 0; i < info.words; ++i) {
        std::string why;
        auto w = read_guest_word(m, esp + 4 * i, &why);
        if (!w) {
            record(m, h);
            char detail[hv_detail_size];
            hv_text t(detail, sizeof detail);
            hv_write_unreadable_argument(t, name.c_str(), i + 1, esp + 4 * i, user_context_, esp,
                                         why.c_str(), m.eip() - HV_TRAP_LENGTH);
            blame(m, m.eip() - HV_TRAP_LENGTH);
            m.stop(EndReason::unhandled_fault, detail);
            return true;
        }
        h.args.push_back(*w);
    }
    Hypercall *rec = record(m, h);
    auto refuse = [&](hv_refusal what, uint32_t x = 0, uint32_t y = 0, uint32_t z = 0) {
        char detail[hv_detail_size];
        hv_text t(detail, sizeof detail);
        hv_write_refusal(t, name.c_str(), what, x, y, z, m.eip() - HV_TRAP_LENGTH);
        blame(m, m.eip() - HV_TRAP_LENGTH);
        m.stop(EndReason::unhandled_fault, detail);
        return true;
    };
    auto answer = [&](int32_t eax) {
        if (rec)
            rec->result = eax;
        m.set_reg(UC_X86_REG_EAX, uint32_t(eax));
        return true;
    };
    const auto &a = h.args;
    if (h.from_user && info.caller == HvCaller::kernel)
        return refuse(hv_refusal::user_context);
    switch (HvOp(h.op)) {
    case HvOp::exit:
        m.stop(EndReason::guest_exit, fmt::format("hv_exit({})", int32_t(a[0])), int32_t(a[0]));
        return true;
    case HvOp::iret: {
        if (a[0] > maxvaddr_)
            return refuse(hv_refusal::entry_outside, a[0], maxvaddr_);
        for (int i : {2, 3})
            if (uint64_t(a[i]) > uint64_t(maxvaddr_) + 1)
                return refuse(
                    i == 2 ? hv_refusal::user_stack_outside : hv_refusal::trap_stack_outside, a[i]);
        if (bug(HvBug::iret_returns))
            return answer(0);
        trap_stack_ = a[3];
        enter_context(m, true, a[0], a[2], X86_EFLAGS_FIXED | (a[1] & eflags_user_choice));
        return true;
    }
    case HvOp::set_idt_entry:
        if (a[0] > 255)
            return refuse(hv_refusal::vector_above_255, a[0]);
        if (a[1] > maxvaddr_)
            return refuse(hv_refusal::handler_outside, a[1], a[0], maxvaddr_);
        idt_[a[0]] = a[1];
        return answer(0);
    case HvOp::set_page_directory:
        if (a[0] & 0xFFF)
            return refuse(hv_refusal::directory_unaligned, a[0]);
        if (uint64_t(a[0]) + 4096 > m.ram_size())
            return refuse(hv_refusal::directory_outside, a[0], uint32_t(m.ram_size()));
        if (!bug(HvBug::ignore_directory)) {
            directory_ = a[0];
            mmu_->set_directory(m, a[0]);
        }
        return answer(0);
    case HvOp::invalidate_page:
        if (!bug(HvBug::stale_tlb))
            mmu_->invalidate(m, a[0]);
        answer(0);
        if (bug(HvBug::spurious_tick) && !first_invalidation_seen_)
            deliver(m, HV_TIMER_VECTOR, std::nullopt, 0, false);
        first_invalidation_seen_ = true;
        return true;
    }
    return answer(-1);
}

} // namespace hvsim
