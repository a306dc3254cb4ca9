// The machine: engine, RAM, the hooks every boot shares, and the run loop.
#include "hvsim/engine/machine.h"
#include "hvsim/pc/cpu_model.h"

#include <capstone/capstone.h>
#include <fmt/format.h>
#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

#include "hvsim/engine/instruction_length.h"
#include "hvsim/engine/quirks/exception_state.h"
#include "hvsim/pc/cpu_model.h"
#include "hvsim/protocol/simulator.h"
#include "hvsim/x86/segment_access.h"
#include "hvsim/x86/x86_records.h"

namespace hvsim {

std::string_view to_string(EndReason reason) {
    switch (reason) {
    case EndReason::none:
        return "none";
    case EndReason::spin:
        return "spin";
    case EndReason::halt:
        return "halt";
    case EndReason::triple_fault:
        return "triple_fault";
    case EndReason::guest_exit:
        return "guest_exit";
    case EndReason::instruction_budget:
        return "instruction_budget";
    case EndReason::time_budget:
        return "time_budget";
    case EndReason::unhandled_fault:
        return "unhandled_fault";
    case EndReason::internal_error:
        return "internal_error";
    case EndReason::debug_exit:
        return "debug_exit";
    }
    return "unknown";
}

std::string Screen::joined() const {
    std::string out;
    for (const std::string &line : text)
        out += line + '\n';
    return out;
}

// What the block hook reads for every block, apart from the rest: 16 bytes a slot.
struct BlockHot {
    uint64_t address = ~0ull;
    uint32_t size = 0;
    // The block's instruction count, or `slow` when its start has more to do than count
    // (markers, checked ports, a spin, a DS/ES load, STI/POPF/IRET): a step past every due_.
    uint32_t step = 0;
    static constexpr uint32_t slow = 1u << 30;
};
static_assert(sizeof(BlockHot) == 16);

// Instruction counts and spin shapes of translated blocks, computed once per block start
// and size. A direct-mapped table: a collision only costs a recount.
struct BlockCache {
    struct Entry {
        uint64_t address = ~0ull;
        uint32_t size = 0;
        uint32_t count = 0;
        bool spin = false;
        bool loads_data_segment = false; // its last instruction loads DS or ES
        bool changes_if = false;         // STI, POPF or IRET: look at the line after it
        // Anything but counting to do at its start: markers, checked ports, a spin, a load
        // of DS or ES.
        bool attention = false;
        // The first instruction that accesses memory through DS, through ES (none: ~0),
        // once accesses_known.
        bool accesses_known = false;
        uint64_t ds_access = ~0ull, es_access = ~0ull;
        // The block's marker instructions.
        std::vector<uint32_t> markers;
        std::vector<uint32_t> ports; // its IN and OUT instructions
        // Its system instructions (Platform::emulates_system_instructions).
        std::vector<std::pair<uint32_t, SystemInstruction>> system;
    };
    using Hot = BlockHot;
    static constexpr size_t slots = 1u << 13;
    static size_t index(uint64_t address) { return (address ^ (address >> 13)) & (slots - 1); }
    std::vector<Entry> table = std::vector<Entry>(slots);
    std::vector<Hot> hot = std::vector<Hot>(slots);
    Entry &slot(uint64_t address) { return table[index(address)]; }
};

namespace {

// Instructions between two looks at the clock: doubled while a look comes within a slice,
// back to the least after a slow stretch (a block can cost far more than its instructions:
// hooks, faults, translation).
constexpr uint64_t clock_least = 64, clock_most = 1u << 18;
constexpr auto clock_slice = std::chrono::milliseconds(1);
constexpr uint32_t x86_msr_sysenter_cs = 0x174;
constexpr uint32_t cr4_pce = X86_CR4_PCE;
constexpr uint32_t x86_cr4_tsd = 1u << 2;
constexpr uint32_t translation_buffer_bytes = 128u << 20;
constexpr uint64_t retranslations_per_flush = 4096;

void uc_check(uc_err err, const char *what) {
    if (err != UC_ERR_OK)
        throw std::runtime_error(fmt::format("{}: {}", what, uc_strerror(err)));
}

// The summary line is this prefix and the stop's detail.
std::string_view summary_prefix(EndReason reason) {
    switch (reason) {
    case EndReason::spin:
        return "machine spins at ";
    case EndReason::halt:
        return "machine halted at ";
    case EndReason::triple_fault:
        return "triple fault: ";
    case EndReason::guest_exit:
        return "guest exited: ";
    case EndReason::instruction_budget:
        return "instruction budget exhausted: ";
    case EndReason::time_budget:
        return "time budget exhausted: ";
    case EndReason::internal_error:
        return "internal error: ";
    case EndReason::debug_exit:
        return "debug exit: ";
    default:
        return "";
    }
}

// A port instruction's opcode past its prefixes (operand size, address size, REP, segment).
struct PortOpcode {
    uint8_t op = 0;
    uint32_t prefixes = 0;
    bool wide16 = false;
    bool is_port = false;   // IN, OUT
    bool is_string = false; // INS, OUTS
};

PortOpcode port_opcode(const uint8_t *b, size_t n) {
    PortOpcode p;
    for (; p.prefixes < n; ++p.prefixes) {
        const uint8_t c = b[p.prefixes];
        if (c == 0x66)
            p.wide16 = true;
        else if (c != 0x67 && c != 0xF2 && c != 0xF3 && c != 0x26 && c != 0x2E && c != 0x36 &&
                 c != 0x3E && c != 0x64 && c != 0x65)
            break;
    }
    if (p.prefixes >= n)
        return p;
    p.op = b[p.prefixes];
    p.is_port = (p.op >= 0xE4 && p.op <= 0xE7) || (p.op >= 0xEC && p.op <= 0xEF);
    p.is_string = p.op >= 0x6C && p.op <= 0x6F;
    return p;
}

bool is_spin(const uint8_t *b, uint32_t size) {
    static constexpr uint8_t short_jump[] = {0xEB, 0xFE};
    static constexpr uint8_t near_jump[] = {0xE9, 0xFB, 0xFF, 0xFF, 0xFF};
    return (size == 2 && std::memcmp(b, short_jump, 2) == 0) ||
           (size == 5 && std::memcmp(b, near_jump, 5) == 0);
}

} // namespace

// The hooks every boot installs, as plain functions for Unicorn's C callbacks.
struct MachineHooks {
    // Every block start. The usual block only counts: everything else waits for a flag of
    // the block (found once, when the block is first seen), of the machine, or for the
    // count to reach the next thing due.
    static void block(uc_engine *, uint64_t address, uint32_t size, void *user) {
        auto *m = static_cast<Machine *>(user);
        // due_ is 0 while the machine itself has something to do at a block start.
        const BlockCache::Hot &h = m->hot_blocks_[BlockCache::index(address)];
        if (h.address == address && h.size == size && m->instructions_ + h.step < m->due_) {
            m->instructions_ += h.step;
            return;
        }
        slow_block(m, address, size);
    }

    [[gnu::noinline]] static void slow_block(Machine *m, uint64_t address, uint32_t size) {
        m->guarded([&] { block_start(m, address, size); });
    }

    // Reads a block seen for the first time (or again after a collision): its length, spin
    // shape, marker, port and system instructions and its loads of DS and ES, from the
    // instructions' lengths and opcodes (hvsim/engine/instruction_length.h). Where the block
    // uses DS or ES is left to find_accesses, needed only while either holds a null
    // selector. A block the length decoder does not know goes to the disassembler whole.
    [[gnu::noinline]] static void scan_block(Machine *m, BlockCache::Entry &e, uint64_t address,
                                             uint32_t size) {
        // Real-address mode runs 16-bit code, which the length decoder does not read.
        if ((m->reg(UC_X86_REG_CR0) & x86::cr0_pe) == 0) {
            disassemble_block(m, e, address, size);
            return;
        }
        e = BlockCache::Entry{};
        e.address = address, e.size = size, e.count = 1;
        e.attention = true;
        uint8_t bytes[2 * 4096];
        if (size == 0 || size > sizeof bytes ||
            !m->read_virt(static_cast<uint32_t>(address), bytes, size))
            return;
        uint32_t count = 0;
        for (uint32_t at = 0; at < size; ++count) {
            const auto d = decode_length(bytes + at, size - at);
            if (!d) {
                disassemble_block(m, e, address, size);
                return;
            }
            const uint8_t *b = bytes + at;
            const uint32_t insn_address = static_cast<uint32_t>(address + at);
            if (d->length == 2 && b[0] == MarkerSites::byte0 && b[1] == MarkerSites::byte1)
                e.markers.push_back(insn_address);
            const PortOpcode p = port_opcode(b, d->length);
            if (p.is_port || (p.is_string && m->platform_->checks_string_io()))
                e.ports.push_back(insn_address);
            if (auto sys = system_instruction(*d, insn_address,
                                              m->platform_->emulates_paging_instructions()))
                e.system.emplace_back(insn_address, *sys);
            if (d->map == 0) {
                const uint8_t op = d->opcode, reg = (d->modrm >> 3) & 7;
                e.changes_if |= op == 0xFB || op == 0x9D || op == 0xCF;
                e.loads_data_segment |= op == 0x07 || op == 0x1F || op == 0xC4 || op == 0xC5 ||
                                        (op == 0x8E && (reg == 0 || reg == 3));
            }
            at += d->length;
        }
        e.count = count;
        e.spin = is_spin(bytes, size);
        e.attention = !e.markers.empty() || e.spin || e.loads_data_segment ||
                      (!e.ports.empty() && m->platform_->checks_io_permission()) ||
                      (!e.system.empty() && m->platform_->emulates_system_instructions());
    }

    // The first instructions of the block that access memory through DS and through ES,
    // from their disassembly.
    [[gnu::noinline]] static void find_accesses(Machine *m, BlockCache::Entry &e) {
        e.accesses_known = true;
        e.ds_access = e.es_access = ~0ull;
        uint8_t bytes[2 * 4096];
        if (e.size == 0 || e.size > sizeof bytes ||
            !m->read_virt(static_cast<uint32_t>(e.address), bytes, e.size))
            return;
        cs_insn *insn = nullptr;
        const size_t count = cs_disasm(m->capstone_, bytes, e.size, e.address, 0, &insn);
        for (size_t i = count; i-- > 0;) {
            const cs_insn &in = insn[i];
            if (accesses_through(in.mnemonic, in.op_str, "ds"))
                e.ds_access = in.address;
            if (accesses_through(in.mnemonic, in.op_str, "es"))
                e.es_access = in.address;
        }
        if (count)
            cs_free(insn, count);
    }

    // The block scan by the disassembler, for the blocks the length decoder does not know.
    static void disassemble_block(Machine *m, BlockCache::Entry &e, uint64_t address,
                                  uint32_t size) {
        e = BlockCache::Entry{};
        e.address = address, e.size = size, e.count = 1;
        // Unreadable or undecodable: the slow path, as for a block never seen.
        e.attention = true;
        // A block lies within two pages (the engine ends blocks at the second).
        uint8_t bytes[2 * 4096];
        if (size == 0 || size > sizeof bytes ||
            !m->read_virt(static_cast<uint32_t>(address), bytes, size))
            return;
        e.spin = is_spin(bytes, size);
        // Real-address mode runs 16-bit code: its blocks count and find their system
        // instructions; the marker and the port checks belong to protected mode.
        const bool real_mode = (m->reg(UC_X86_REG_CR0) & x86::cr0_pe) == 0;
        cs_insn *insn = nullptr;
        size_t count =
            cs_disasm(real_mode ? m->capstone16_ : m->capstone_, bytes, size, address, 0, &insn);
        if (count == 0)
            return;
        e.count = static_cast<uint32_t>(count);
        if (real_mode) {
            for (size_t i = 0; i < count; ++i) {
                const std::string_view mn = insn[i].mnemonic;
                e.changes_if |=
                    mn == "sti" || mn == "popf" || mn == "popfd" || mn == "iret" || mn == "iretd";
                if (auto sys = system_instruction(insn[i], false)) // real mode does not page
                    e.system.emplace_back(static_cast<uint32_t>(insn[i].address), *sys);
            }
            cs_free(insn, count);
            e.attention =
                e.spin || (!e.system.empty() && m->platform_->emulates_system_instructions());
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            const cs_insn &in = insn[i];
            if (in.size == 2 && in.bytes[0] == MarkerSites::byte0 &&
                in.bytes[1] == MarkerSites::byte1)
                e.markers.push_back(static_cast<uint32_t>(in.address));
            const PortOpcode p = port_opcode(in.bytes, in.size);
            if (p.is_port || (p.is_string && m->platform_->checks_string_io()))
                e.ports.push_back(static_cast<uint32_t>(in.address));
            if (auto sys = system_instruction(in, m->platform_->emulates_paging_instructions()))
                e.system.emplace_back(static_cast<uint32_t>(in.address), *sys);
            const std::string_view mn = in.mnemonic;
            e.changes_if |= mn == "sti" || mn == "popf" || mn == "popfd" || mn == "popfw" ||
                            mn == "iret" || mn == "iretd" || mn == "iretw";
        }
        for (size_t i = count; i-- > 0;) {
            const cs_insn &in = insn[i];
            e.loads_data_segment |= loads_data_segment(in.mnemonic, in.op_str);
            if (accesses_through(in.mnemonic, in.op_str, "ds"))
                e.ds_access = in.address;
            if (accesses_through(in.mnemonic, in.op_str, "es"))
                e.es_access = in.address;
        }
        e.accesses_known = true;
        cs_free(insn, count);
        e.attention = !e.markers.empty() || e.spin || e.loads_data_segment ||
                      (!e.ports.empty() && m->platform_->checks_io_permission()) ||
                      (!e.system.empty() && m->platform_->emulates_system_instructions());
    }

    // The block's slot in the table the hook reads first, after a scan.
    static void publish(Machine *m, const BlockCache::Entry &e) {
        BlockCache::Hot &h = m->hot_blocks_[BlockCache::index(e.address)];
        h.address = e.address, h.size = e.size;
        h.step = e.attention || e.changes_if || e.count >= BlockCache::Hot::slow
                     ? BlockCache::Hot::slow
                     : e.count;
    }

    // RDMSR, WRMSR, RDTSC, RDTSCP and MOV to CR4 from a general register, by opcode; with
    // `paging` also INVLPG and MOV to and from CR0, CR2 and CR3.
    static std::optional<SystemInstruction> system_instruction(const DecodedLength &d,
                                                               uint32_t address, bool paging) {
        if (d.map != 1)
            return std::nullopt;
        SystemInstruction sys;
        sys.address = address;
        sys.length = d.length;
        const uint8_t reg = (d.modrm >> 3) & 7, rm = d.modrm & 7, mod = d.modrm >> 6;
        // The general registers in ModRM order.
        static constexpr int regs[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                                       UC_X86_REG_EBX, UC_X86_REG_ESP, UC_X86_REG_EBP,
                                       UC_X86_REG_ESI, UC_X86_REG_EDI};
        if (paging && d.has_modrm) {
            using K = SystemInstruction::Kind;
            static constexpr K to[] = {K::mov_to_cr0, K::rdmsr, K::mov_to_cr2, K::mov_to_cr3},
                               from[] = {K::mov_from_cr0, K::rdmsr, K::mov_from_cr2,
                                         K::mov_from_cr3};
            if (d.opcode == 0x01 && reg == 7 && mod != 3) {
                sys.kind = K::invlpg;
                return sys;
            }
            if ((d.opcode == 0x22 || d.opcode == 0x20) && (reg == 0 || reg == 2 || reg == 3)) {
                sys.kind = d.opcode == 0x22 ? to[reg] : from[reg];
                sys.source = regs[rm];
                return sys;
            }
        }
        if (d.opcode == 0x32)
            sys.kind = SystemInstruction::rdmsr;
        else if (d.opcode == 0x30)
            sys.kind = SystemInstruction::wrmsr;
        else if (d.opcode == 0x31)
            sys.kind = SystemInstruction::rdtsc;
        else if (d.opcode == 0x01 && d.modrm == 0xF9)
            sys.kind = SystemInstruction::rdtscp;
        else if (d.opcode == 0x22 && reg == 4) {
            sys.kind = SystemInstruction::mov_to_cr4;
            sys.source = regs[rm];
        } else {
            return std::nullopt;
        }
        return sys;
    }

    static int general_register(std::string_view name) {
        static constexpr std::pair<std::string_view, int> regs[] = {
            {"eax", UC_X86_REG_EAX}, {"ebx", UC_X86_REG_EBX}, {"ecx", UC_X86_REG_ECX},
            {"edx", UC_X86_REG_EDX}, {"esi", UC_X86_REG_ESI}, {"edi", UC_X86_REG_EDI},
            {"ebp", UC_X86_REG_EBP}, {"esp", UC_X86_REG_ESP}};
        for (auto [n, id] : regs)
            if (name == n)
                return id;
        return 0;
    }

    // INVLPG and MOV to or from CR0, CR2 and CR3, for a platform that emulates them.
    static std::optional<SystemInstruction> paging_instruction(const cs_insn &in) {
        const std::string_view mn = in.mnemonic, ops = in.op_str;
        SystemInstruction sys;
        sys.address = static_cast<uint32_t>(in.address);
        sys.length = in.size;
        if (mn == "invlpg") {
            sys.kind = SystemInstruction::invlpg;
            return sys;
        }
        if (mn != "mov" || ops.size() != 8 || ops.substr(3, 2) != ", ")
            return std::nullopt;
        static constexpr std::pair<std::string_view, SystemInstruction::Kind> to[] = {
            {"cr0", SystemInstruction::mov_to_cr0},
            {"cr2", SystemInstruction::mov_to_cr2},
            {"cr3", SystemInstruction::mov_to_cr3}};
        static constexpr std::pair<std::string_view, SystemInstruction::Kind> from[] = {
            {"cr0", SystemInstruction::mov_from_cr0},
            {"cr2", SystemInstruction::mov_from_cr2},
            {"cr3", SystemInstruction::mov_from_cr3}};
        for (auto [cr, kind] : to)
            if (ops.substr(0, 3) == cr && (sys.source = general_register(ops.substr(5))) != 0) {
                sys.kind = kind;
                return sys;
            }
        for (auto [cr, kind] : from)
            if (ops.substr(5) == cr && (sys.source = general_register(ops.substr(0, 3))) != 0) {
                sys.kind = kind;
                return sys;
            }
        return std::nullopt;
    }

    // RDMSR, WRMSR, RDTSC, RDTSCP and MOV to CR4 from a general register; with `paging`
    // the paging instructions too.
    static std::optional<SystemInstruction> system_instruction(const cs_insn &in, bool paging) {
        const std::string_view mn = in.mnemonic, ops = in.op_str;
        SystemInstruction sys;
        sys.address = static_cast<uint32_t>(in.address);
        sys.length = in.size;
        if (paging)
            if (auto p = paging_instruction(in))
                return p;
        if (mn == "rdmsr")
            sys.kind = SystemInstruction::rdmsr;
        else if (mn == "wrmsr")
            sys.kind = SystemInstruction::wrmsr;
        else if (mn == "rdtsc")
            sys.kind = SystemInstruction::rdtsc;
        else if (mn == "rdtscp")
            sys.kind = SystemInstruction::rdtscp;
        else if (mn == "mov" && ops.starts_with("cr4, ")) {
            sys.kind = SystemInstruction::mov_to_cr4;
            sys.source = general_register(ops.substr(5));
            if (sys.source == 0)
                return std::nullopt;
        } else {
            return std::nullopt;
        }
        return sys;
    }

    static void block_start(Machine *m, uint64_t address, uint32_t size) {
        struct AtBlock {
            Machine *m;
            ~AtBlock() { m->block_start_.reset(); }
        } at_block{m};
        m->block_start_ = static_cast<uint32_t>(address);
        BlockCache::Entry &e = m->blocks_->slot(address);
        if (e.address != address || e.size != size) {
            scan_block(m, e, address, size);
            publish(m, e);
        }
        if (m->string_port_passed_ && *m->string_port_passed_ != address)
            m->string_port_passed_.reset();
        std::vector<uint32_t> ports = e.ports;
        if (m->string_port_passed_)
            std::erase(ports, *m->string_port_passed_);
        const bool check_ports = !ports.empty() && m->platform_->checks_io_permission() &&
                                 m->cpl() > ((m->reg(UC_X86_REG_EFLAGS) >> 12) & 3);
        // A block that starts at its only marker (the block before it was translated while
        // the site was an exit): the call is taken here, before the block runs, and the
        // engine then executes the XCHG, which changes nothing. No stop, no translation.
        // Paging instructions are caught by a code hook at each (translated once, when the
        // site is first seen); the others by stops.
        if (!e.system.empty() && m->platform_->emulates_paging_instructions() &&
            m->hook_paging_sites(e.system)) {
            m->arm_new_sites(address, size);
            m->resume_at(static_cast<uint32_t>(address));
            return;
        }
        const bool system = !e.system.empty() && m->platform_->emulates_system_instructions() &&
                            std::any_of(e.system.begin(), e.system.end(), [&](const auto &s) {
                                return !m->paging_sites_.count(s.first);
                            });
        bool taken_here = false;
        if (e.markers.size() == 1 && e.markers[0] == address && !check_ports && !system) {
            uint8_t bytes[2];
            if (!m->read_virt(static_cast<uint32_t>(address), bytes, 2) ||
                bytes[0] != MarkerSites::byte0 || bytes[1] != MarkerSites::byte1) {
                // Not the marker any more, in a block of the same shape: look again.
                scan_block(m, e, address, size);
                publish(m, e);
                m->resume_at(static_cast<uint32_t>(address));
                return;
            }
            m->markers_.add_site(static_cast<uint32_t>(address));
            m->call_simulator(static_cast<uint32_t>(address));
            if (m->ended() || m->stop_requested_)
                return;
            taken_here = true;
        }
        if (system && e.markers.empty() && !check_ports && e.system.front().first == address) {
            // A block that starts at its first system instruction (the block before it was
            // translated while it was an exit): carried out here, before the block runs, and
            // the engine started again after it. No stop, no translation.
            if (std::optional<SystemInstruction> now =
                    m->system_instruction_at(static_cast<uint32_t>(address));
                now && now->kind == e.system.front().second.kind &&
                now->length == e.system.front().second.length) {
                m->system_stop(static_cast<uint32_t>(address), *now);
                if (!m->ended())
                    m->resume_at(m->eip());
                return;
            }
        }
        if ((!e.markers.empty() && !taken_here) || check_ports || system) {
            // Translated while its markers (and, where the platform checks or emulates
            // them, its port and system instructions) were no exits: translate it again,
            // ending at the first, before any of it runs. The later ones become exits too,
            // so that the blocks between them stay short.
            std::vector<uint32_t> stops = check_ports ? ports : std::vector<uint32_t>{};
            if (system)
                for (const auto &[at, sys] : e.system) {
                    stops.push_back(at);
                    m->system_sites_[at] = sys;
                }
            m->markers_.arm_block(e.markers, stops);
            m->keep_exits_ = true;
            m->arm_new_sites(address, size);
            m->resume_at(m->code_offset(static_cast<uint32_t>(address)));
            return;
        }
        m->instructions_ += e.count;
        if (!e.system.empty())
            m->system_block_ = address, m->system_block_size_ = size;
        if (e.spin) {
            // With interrupts enabled and a source that can still fire, time runs on to the
            // next interrupt, as for HLT; the delivery has moved EIP to its handler.
            if (m->platform_->on_spin(*m)) {
                if (!m->ended())
                    m->resume_at(m->eip());
                return;
            }
            m->spin_address_ = static_cast<uint32_t>(address);
            m->stop(EndReason::spin, m->platform_->place(*m, static_cast<uint32_t>(address), ""));
            return;
        }
        if (m->instructions_ >= m->due_) {
            m->reach_due(static_cast<uint32_t>(address));
            if (m->ended())
                return;
        }
        if (m->segments_stale_ || m->null_segments_ != 0 || e.loads_data_segment) {
            if (m->segments_stale_) {
                m->segments_stale_ = false;
                m->null_segments_ = m->null_data_segments();
            }
            if (m->null_segments_ != 0 && !e.accesses_known)
                find_accesses(m, e);
            m->check_null_segments(e.loads_data_segment, e.ds_access, e.es_access,
                                   static_cast<uint32_t>(address));
        }
        // Devices interrupt at block starts, an instruction boundary.
        if (!m->stop_requested_) {
            if (m->irq_check_) {
                m->irq_check_ = false;
                m->platform_->on_interrupt_line(*m);
            }
            if (m->block_hook_ && !m->stop_requested_)
                m->platform_->on_block(*m, static_cast<uint32_t>(address));
        }
        m->irq_check_ |= e.changes_if;
        m->refresh_due();
    }

    static void null_access(uc_engine *, uint64_t address, uint32_t, void *user) {
        auto *m = static_cast<Machine *>(user);
        // Still null: a fault in the instructions before it may have led elsewhere first.
        if (m->null_access_at_ && address == *m->null_access_at_ &&
            (m->null_data_segments() & m->null_access_segments_) != 0)
            m->guarded([&] { m->fault_after_stop(13, 0u); });
    }

    static void interrupt(uc_engine *, uint32_t intno, void *user) {
        auto *m = static_cast<Machine *>(user);
        m->guarded([&] {
            Interrupt irq;
            irq.vector = intno;
            ExceptionState::Pending pending = m->exceptions_->take();
            irq.software = pending.software;
            if (!irq.software && x86::has_error_code(intno))
                irq.error_code = pending.error_code;
            irq.instruction = m->eip();
            if (irq.software)
                irq.instruction -= m->trap_length(intno);
            m->refine_invalid_opcode(irq);
            m->check_clock(irq.instruction);
            m->segments_stale_ = true; // a delivery may switch tasks
            m->irq_check_ = true;      // and changes IF
            m->deadline_changed();
            if (!m->ended() && !m->platform_->on_interrupt(*m, irq) && !m->ended())
                m->stop(EndReason::unhandled_fault,
                        fmt::format("unhandled exception {} at {}", intno,
                                    m->describe(irq.instruction)));
        });
    }

    static uint32_t port_in(uc_engine *, uint32_t port, int size, void *user) {
        auto *m = static_cast<Machine *>(user);
        uint32_t value = 0;
        m->guarded([&] { value = m->port_access(uint16_t(port), unsigned(size), false, 0); });
        return value;
    }

    static void port_out(uc_engine *, uint32_t port, int size, uint32_t value, void *user) {
        auto *m = static_cast<Machine *>(user);
        m->guarded([&] { m->port_access(uint16_t(port), unsigned(size), true, value); });
    }

    static bool unmapped(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t,
                         void *user) {
        auto *m = static_cast<Machine *>(user);
        bool retry = false;
        m->guarded([&] {
            if (m->platform_->on_unmapped(*m, type, address, size)) {
                retry = true;
                return;
            }
            const char *what = type == UC_MEM_FETCH_UNMAPPED   ? "fetch"
                               : type == UC_MEM_WRITE_UNMAPPED ? "write"
                                                               : "read";
            m->stop(EndReason::unhandled_fault,
                    fmt::format("{} of {} bytes at 0x{:08x} outside guest memory (in the block "
                                "at {})",
                                what, size, address, m->describe(m->eip())));
        });
        return retry;
    }

    // Unicorn skips SYSCALL and SYSENTER after their hooks. A 32-bit processor has no
    // SYSCALL (#UD), and SYSENTER faults #GP(0) while IA32_SYSENTER_CS holds a null
    // selector. EIP is still at the instruction here; the fault is raised once the engine
    // has returned (the translator ends the block after either instruction).
    static void syscall(uc_engine *, void *user) {
        auto *m = static_cast<Machine *>(user);
        m->guarded([&] { m->fault_after_stop(6, std::nullopt); });
    }

    static void sysenter(uc_engine *uc, void *user) {
        auto *m = static_cast<Machine *>(user);
        m->guarded([&] {
            uc_x86_msr msr{x86_msr_sysenter_cs, 0};
            uc_check(uc_reg_read(uc, UC_X86_REG_MSR, &msr), "uc_reg_read");
            if ((msr.value & 0xFFFC) == 0) {
                m->fault_after_stop(13, 0u);
                return;
            }
            m->stop(EndReason::unhandled_fault,
                    fmt::format("SYSENTER at {} with IA32_SYSENTER_CS 0x{:x}: the machine does "
                                "not model the fast system call",
                                m->describe(m->eip()), msr.value));
        });
    }

    // A paging instruction about to run at a hooked site: carried out here (when it is still
    // the one hooked) and the engine started again after it.
    static void paging_site(uc_engine *, uint64_t address, uint32_t, void *user) {
        auto *m = static_cast<Machine *>(user);
        m->guarded([&] {
            const uint32_t at = static_cast<uint32_t>(address);
            auto hooked = m->paging_sites_.find(at);
            if (hooked == m->paging_sites_.end())
                return;
            // Real-address mode does not page: the engine runs its paging instructions.
            if ((m->reg(UC_X86_REG_CR0) & x86::cr0_pe) == 0)
                return;
            const std::optional<SystemInstruction> now = m->system_instruction_at(at);
            if (!now || now->kind != hooked->second.kind || now->length != hooked->second.length)
                return; // other code lies there now: it runs
            SystemInstruction insn = *now;
            insn.engine_may_run = true;
            // Leaving protected mode (paging is off by then): the engine's own MOV to CR0.
            if (insn.kind == SystemInstruction::mov_to_cr0 &&
                (m->reg(insn.source) & (x86::cr0_pe | x86::cr0_pg)) == 0)
                return;
            // The block's instructions were counted at its start, this one among them.
            const uint64_t end = m->system_block_ + m->system_block_size_;
            const bool in_block = at >= m->system_block_ && at < end;
            m->system_stop(at, insn);
            if (m->ended())
                return;
            if (m->eip() != at) {
                // The engine starts again after it (or at a handler) and counts the block's
                // rest again.
                if (in_block)
                    m->instructions_ -= m->instructions_between(at, uint32_t(end));
                m->resume_at(m->eip());
            } else if (in_block) {
                --m->instructions_; // the engine runs it, in the block counted already
            }
        });
    }

    static void until(uc_engine *uc, uint64_t address, uint32_t, void *user) {
        auto *m = static_cast<Machine *>(user);
        if (m->until_ && address == *m->until_) {
            m->until_hit_ = true;
            m->stop_requested_ = true;
            m->engine_ok(uc_emu_stop(uc), "uc_emu_stop");
        }
    }
};

Machine::Machine(Config config)
    : config_(config), log_(config.record_limit, config.record_bytes),
      ports_(config.record_limit, config.record_bytes),
      sim_ops_(config.record_limit, config.record_bytes),
      diagnostics_(config.record_limit, config.record_bytes),
      blocks_(std::make_unique<BlockCache>()), hot_blocks_(blocks_->hot.data()) {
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
    if (uc_)
        uc_close(uc_);
    uc_ = nullptr;
    if (capstone_)
        cs_close(&capstone_);
    if (capstone16_)
        cs_close(&capstone16_);
    if (ram_)
        munmap(ram_, config_.ram_size);
    ram_ = nullptr;
}

template <typename T> T *Machine::record(BoundedRecord<T> &list, T item, const char *what) {
    typename BoundedRecord<T>::Full full;
    T *kept = list.add(std::move(item), &full);
    if (full != BoundedRecord<T>::Full::no)
        diagnostic(list.refusal_note(full, what));
    return kept;
}

void Machine::diagnostic(std::string text) {
    typename BoundedRecord<std::string>::Full full;
    diagnostics_.add(std::move(text), &full);
    // The closing note goes past the bounds: it is the one entry that says they were hit.
    if (full != BoundedRecord<std::string>::Full::no)
        closing_note_ = true;
}

void Machine::log_line(std::string text) {
    if (log_sink_)
        log_sink_(text);
    record(log_, std::move(text), "log lines");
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

void Machine::check_clock(uint32_t at) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_clock_ < clock_slice)
        clock_every_ = std::clamp(clock_every_ * 2, clock_least, clock_most);
    else
        clock_every_ = clock_least;
    last_clock_ = now;
    clock_due_ = instructions_ + clock_every_;
    refresh_due();
    if (now >= deadline_ && !ended())
        stop(EndReason::time_budget, fmt::format("{} ms of wall time used, at {}",
                                                 config_.time_budget.count(), describe(at)));
}

void Machine::idle_until(uint64_t time) {
    if (time > now())
        idle_ = time - instructions_;
    deadline_changed();
}

void Machine::refresh_due() {
    uint64_t due = clock_due_;
    if (config_.instruction_budget)
        due = std::min(due, config_.instruction_budget);
    if (platform_due_)
        due = std::min(due, *platform_due_);
    const bool machine_work =
        deadline_stale_ || segments_stale_ || null_segments_ != 0 || irq_check_ || block_hook_;
    due_ = machine_work ? 0 : due;
}

void Machine::reach_due(uint32_t at) {
    if (config_.instruction_budget && instructions_ >= config_.instruction_budget) {
        stop(EndReason::instruction_budget,
             fmt::format("{} instructions executed, at {}", instructions_, describe(at)));
        return;
    }
    if (instructions_ >= clock_due_) {
        check_clock(at);
        if (ended())
            return;
    }
    // The platform's deadline, until it names one in the future (a bounded number of
    // rounds: a platform that keeps naming the past is asked again at the next block).
    for (int round = 0; round < 16; ++round) {
        if (!deadline_stale_) {
            if (!platform_due_ || *platform_due_ > instructions_)
                break;
            platform_->on_deadline(*this);
        }
        deadline_stale_ = false;
        const auto next = platform_->next_deadline(*this);
        platform_due_.reset();
        if (next)
            platform_due_ = *next > idle_ ? *next - idle_ : 0;
    }
    refresh_due();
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

void Machine::stop(EndReason reason, std::string detail, std::optional<int32_t> exit_status) {
    if (reason_ == EndReason::none) {
        reason_ = reason;
        detail_ = std::move(detail);
        exit_status_ = exit_status;
    }
    stop_requested_ = true;
    engine_ok(uc_emu_stop(uc_), "uc_emu_stop");
}

void Machine::resume_at(uint32_t eip) {
    set_reg(UC_X86_REG_EIP, eip);
    stop_requested_ = true;
    engine_ok(uc_emu_stop(uc_), "uc_emu_stop");
}

uint32_t Machine::trap_length(uint32_t vector) {
    uint8_t last = 0;
    if (!read_virt(code_linear(eip() - 1), &last, 1))
        return 2;
    return (vector == 3 && last == 0xCC) || (vector == 4 && last == 0xCE) ? 1 : 2;
}

// A null selector means nothing in real-address mode: DS and ES hold paragraphs there.
uint32_t Machine::null_data_segments() const {
    if ((reg(UC_X86_REG_CR0) & x86::cr0_pe) == 0)
        return 0;
    return ((reg(UC_X86_REG_DS) & 0xFFFC) == 0 ? 1u : 0u) |
           ((reg(UC_X86_REG_ES) & 0xFFFC) == 0 ? 2u : 0u);
}

void Machine::check_null_segments(bool loads, uint64_t ds_access, uint64_t es_access,
                                  uint32_t block) {
    if (segments_stale_) {
        segments_stale_ = false;
        null_segments_ = null_data_segments();
    }
    // The translator ends a block after a load of DS or ES, so both hold still within a
    // block; after this one they may not.
    if (loads)
        segments_stale_ = true;
    if (null_segments_ == 0)
        return;
    const uint64_t at = std::min((null_segments_ & 1) ? ds_access : ~0ull,
                                 (null_segments_ & 2) ? es_access : ~0ull);
    if (at == ~0ull)
        return;
    // A stop from a block hook comes before the block runs.
    if (at == block) {
        pending_fault_ = PendingFault{13, 0u, block};
        stop_requested_ = true;
        engine_ok(uc_emu_stop(uc_), "uc_emu_stop");
    } else if (null_access_at_ != at) {
        null_access_at_ = static_cast<uint32_t>(at);
        null_access_segments_ =
            null_segments_ & ((at == ds_access ? 1u : 0u) | (at == es_access ? 2u : 0u));
        stop_requested_ = true;
        engine_ok(uc_emu_stop(uc_), "uc_emu_stop");
    }
}

void Machine::fault_after_stop(uint32_t vector, std::optional<uint32_t> error_code) {
    pending_fault_ = PendingFault{vector, error_code, eip()};
    stop_requested_ = true;
    engine_ok(uc_emu_stop(uc_), "uc_emu_stop");
}

// The engine raises #UD for RDPMC whatever the state; a processor without CR4.PCE refuses
// it at CPL > 0 with #GP(0).
void Machine::refine_invalid_opcode(Interrupt &irq) {
    uint8_t insn[2] = {};
    if (irq.vector != 6 || irq.software || !read_virt(irq.instruction, insn, sizeof insn))
        return;
    const bool rdpmc = insn[0] == 0x0F && insn[1] == 0x33;
    if (rdpmc && cpl() != 0 && (reg(UC_X86_REG_CR4) & cr4_pce) == 0) {
        irq.vector = X86_VECTOR_GENERAL_PROTECTION;
        irq.error_code = 0;
    }
}

void Machine::deliver_fault(uint32_t vector, std::optional<uint32_t> error_code) {
    exceptions_->reset();
    Interrupt irq;
    irq.vector = vector;
    irq.error_code = error_code;
    irq.instruction = eip();
    refine_invalid_opcode(irq);
    if (!platform_->on_interrupt(*this, irq) && !ended()) {
        std::string what = irq.vector == X86_VECTOR_INVALID_OPCODE
                               ? std::string(x86_vector_name(X86_VECTOR_INVALID_OPCODE))
                               : fmt::format("unhandled exception {}", irq.vector);
        stop(EndReason::unhandled_fault,
             fmt::format("{} at {}: {}", what, describe(eip()), disassemble(eip())));
    }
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

RunRecords Machine::records() const {
    RunRecords r;
    r.log = log_.items();
    r.kernel_name = kernel_name_;
    r.ports = ports_.items();
    r.sim_ops = sim_ops_.items();
    r.diagnostics = diagnostics_.items();
    if (closing_note_)
        r.diagnostics.push_back("more diagnostics: the later ones are not kept");
    r.log_dropped = log_.dropped(), r.ports_dropped = ports_.dropped();
    r.sim_ops_dropped = sim_ops_.dropped();
    return r;
}

Result Machine::result() {
    if (final_)
        return *final_;
    Result r;
    r.reason = reason_;
    r.detail = detail_;
    static_cast<RunRecords &>(r) = records();
    r.registers = registers();
    r.screen = screen();
    r.instructions = instructions_;
    r.seconds = std::chrono::duration<double>(used_).count();
    r.spin_address = spin_address_;
    if (spin_address_)
        r.spin_symbol = image_.describe(*spin_address_);
    r.exit_status = exit_status_;
    r.summary = reason_ == EndReason::none ? "stopped at " + describe(r.registers.eip)
                                           : std::string(summary_prefix(reason_)) + detail_;
    if (ended()) {
        if (platform_)
            platform_->on_end(*this, r);
        final_ = std::move(r);
        return *final_;
    }
    return r;
}

// The engine stopped at a marker site. Only the marker that is there now is taken: a site
// whose bytes changed is disarmed and its instruction runs (an unreadable one faults as
// the processor makes it).
void Machine::marker_stop(uint32_t address) {
    uint8_t bytes[2];
    if (read_virt(address, bytes, 2) && bytes[0] == MarkerSites::byte0 &&
        bytes[1] == MarkerSites::byte1) {
        take_marker(address);
        return;
    }
    // The block that ended here and any block starting here were translated with the exit.
    // (Not across the page boundary: the page before may not be mapped, and a walk that
    // faults there would change CR2.)
    markers_.disarm(address);
    if (address & 0xFFF)
        arm_new_sites(address - 1, 3);
    else
        arm_new_sites(address, 2);
}

// One IN or OUT as the platform answers it; the value an IN reads.
uint32_t Machine::port_access(uint16_t port, unsigned size, bool out, uint32_t value) {
    uint32_t all_ones = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    PortAccess a{port, uint8_t(size), out ? value : all_ones, out};
    const bool kept = platform_->on_port(*this, a);
    deadline_changed(); // a device may have been programmed
    if (kept)
        record(ports_, a, "port accesses");
    return a.value;
}

// The engine stopped before an IN or OUT (or INS or OUTS, where the platform checks them)
// armed at CPL > IOPL: #GP(0) there when the platform refuses the port (at CPL > IOPL still:
// code translated at another level may stop here too), else IN or OUT done here (the engine
// would stop at it again) and INS or OUTS left to the engine.
void Machine::port_stop(uint32_t address) {
    uint8_t b[16] = {};
    read_virt(address, b, sizeof b);
    if (b[0] == 0x0F) {
        auto sys = system_sites_.find(address);
        if (sys != system_sites_.end())
            system_stop(address, sys->second);
        return;
    }
    const PortOpcode p = port_opcode(b, sizeof b - 1);
    const bool wide16 = p.wide16;
    const uint8_t *op = b + p.prefixes;
    const bool imm = p.is_port && *op < 0xE8;
    const bool out = (*op & 2) != 0;
    const unsigned size = (*op & 1) ? (wide16 ? 2 : 4) : 1;
    const uint16_t port = imm ? op[1] : uint16_t(reg(UC_X86_REG_EDX));
    const uint32_t length = p.prefixes + (imm ? 2 : 1);
    const bool checked = cpl() > ((reg(UC_X86_REG_EFLAGS) >> 12) & 3);
    if (checked && !platform_->io_permitted(*this, port, size)) {
        exceptions_->reset();
        Interrupt irq;
        irq.vector = X86_VECTOR_GENERAL_PROTECTION;
        irq.error_code = 0;
        if (!platform_->on_interrupt(*this, irq) && !ended())
            stop(EndReason::unhandled_fault,
                 fmt::format("port 0x{:x} refused at {}", port, describe(address)));
        return;
    }
    if (p.is_string) {
        // Permitted: the engine runs it (memory, REP and DF as the processor has them).
        string_port_passed_ = address;
        return;
    }
    ++instructions_;
    const uint32_t eax = reg(UC_X86_REG_EAX);
    const uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    if (out) {
        port_access(port, size, true, eax & mask);
    } else {
        uint32_t v = port_access(port, size, false, 0);
        set_reg(UC_X86_REG_EAX, (eax & ~mask) | (v & mask));
    }
    set_reg(UC_X86_REG_EIP, address + length);
}

void Machine::system_stop(uint32_t address, const SystemInstruction &insn) {
    const unsigned cpl = this->cpl();
    const bool timestamp =
        insn.kind == SystemInstruction::rdtsc || insn.kind == SystemInstruction::rdtscp;
    if (cpl > 0 && (!timestamp || (reg(UC_X86_REG_CR4) & x86_cr4_tsd))) {
        exceptions_->reset();
        Interrupt irq;
        irq.vector = X86_VECTOR_GENERAL_PROTECTION;
        irq.error_code = 0;
        irq.instruction = address;
        if (!platform_->on_interrupt(*this, irq) && !ended())
            stop(EndReason::unhandled_fault,
                 fmt::format("a system instruction refused at {}", describe(address)));
        return;
    }
    ++instructions_;
    platform_->on_system_instruction(*this, insn);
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

// Gives the engine the current sites and drops the translations of [address, +size), so
// that the code there is translated again with them. The drop walks the page tables at
// the address; a fault there would leave the engine's nesting state behind.
void Machine::arm_new_sites(uint64_t address, uint32_t size) {
    uc_check(markers_.commit(uc_), "uc_ctl_set_exits");
    if (!engine_ok(uc_ctl_remove_cache(uc_, address, address + std::max<uint32_t>(size, 1)),
                   "uc_ctl_remove_cache"))
        return;
    exceptions_->reset();
    ++retranslations_;
}

// The marker at `address` is the instruction about to run: the simulator operation EBX
// names, then EIP after it (XCHG EBX,EBX itself changes nothing).
void Machine::take_marker(uint32_t address) {
    ++instructions_;
    set_reg(UC_X86_REG_EIP, address + 2);
    check_clock(address);
    call_simulator(address);
}

// The simulator operation of the marker at `address`, EIP as it is.
void Machine::call_simulator(uint32_t address) {
    uint32_t ebx = reg(UC_X86_REG_EBX);
    if (ebx - marker_base >= SIM_CALL_OPERATIONS)
        return; // a plain XCHG EBX, EBX: no call
    SimOp op{ebx - marker_base, reg(UC_X86_REG_ECX), reg(UC_X86_REG_EDX),
             address,           ports_.size(),       std::nullopt};
    simulator_call(*this, op);
    if (SimOperation(op.op) == SimOperation::kernel_name)
        kernel_name_ = op.text;
    platform_->on_simulator_call(*this, op);
    deadline_changed();
    // Recorded with its text, which counts against the record's bytes.
    record(sim_ops_, std::move(op), "simulator operations");
}

// ---- registers

uint32_t Machine::reg(int id) const {
    if (controls_ && (id == UC_X86_REG_CR0 || (id >= UC_X86_REG_CR2 && id <= UC_X86_REG_CR4)))
        return controls_->read(id);
    uint64_t v = 0;
    uc_check(uc_reg_read(uc_, id, &v), "uc_reg_read");
    return static_cast<uint32_t>(v);
}

void Machine::set_reg(int id, uint32_t value) {
    if (id == UC_X86_REG_EFLAGS)
        interrupt_line_changed();
    if (controls_ && (id == UC_X86_REG_CR0 || (id >= UC_X86_REG_CR2 && id <= UC_X86_REG_CR4))) {
        controls_->write(id, value);
        return;
    }
    uint64_t v = value;
    if (id == UC_X86_REG_CR2) {
        // The engine loads CR3 with a host's CR2 too (EngineQuirks.AHostWriteOfCr2LoadsCr3).
        uint64_t cr3 = reg(UC_X86_REG_CR3);
        uc_check(uc_reg_write(uc_, id, &v), "uc_reg_write");
        uc_check(uc_reg_write(uc_, UC_X86_REG_CR3, &cr3), "uc_reg_write");
        return;
    }
    uc_check(uc_reg_write(uc_, id, &v), "uc_reg_write");
}

uint32_t Machine::eip() const {
    return reg(UC_X86_REG_EIP);
}

uint32_t Machine::code_offset(uint32_t linear) const {
    return (reg(UC_X86_REG_CR0) & x86::cr0_pe) ? linear : linear - (reg(UC_X86_REG_CS) << 4);
}

unsigned Machine::cpl() const {
    return (reg(UC_X86_REG_CR0) & x86::cr0_pe) ? reg(UC_X86_REG_CS) & 3 : 0;
}

std::optional<uint32_t> Machine::block_start_eip() const {
    if (!block_start_)
        return std::nullopt;
    return code_offset(*block_start_);
}

uint32_t Machine::code_linear(uint32_t offset) const {
    return (reg(UC_X86_REG_CR0) & x86::cr0_pe) ? offset : (reg(UC_X86_REG_CS) << 4) + offset;
}

Registers Machine::registers() const {
    Registers r;
    r.eax = reg(UC_X86_REG_EAX), r.ebx = reg(UC_X86_REG_EBX), r.ecx = reg(UC_X86_REG_ECX);
    r.edx = reg(UC_X86_REG_EDX), r.esi = reg(UC_X86_REG_ESI), r.edi = reg(UC_X86_REG_EDI);
    r.ebp = reg(UC_X86_REG_EBP), r.esp = reg(UC_X86_REG_ESP), r.eip = reg(UC_X86_REG_EIP);
    r.eflags = reg(UC_X86_REG_EFLAGS);
    r.cs = uint16_t(reg(UC_X86_REG_CS)), r.ds = uint16_t(reg(UC_X86_REG_DS));
    r.es = uint16_t(reg(UC_X86_REG_ES)), r.fs = uint16_t(reg(UC_X86_REG_FS));
    r.gs = uint16_t(reg(UC_X86_REG_GS)), r.ss = uint16_t(reg(UC_X86_REG_SS));
    r.cr0 = reg(UC_X86_REG_CR0), r.cr2 = reg(UC_X86_REG_CR2), r.cr3 = reg(UC_X86_REG_CR3);
    r.cr4 = reg(UC_X86_REG_CR4);
    // Descriptor-table registers must be read into a uc_x86_mmr: a plain integer is too
    // small and the read corrupts the caller's stack.
    auto mmr = [&](int id) {
        uc_x86_mmr m{};
        uc_check(uc_reg_read(uc_, id, &m), "uc_reg_read");
        return SegmentCache{m.selector, static_cast<uint32_t>(m.base), m.limit, m.flags};
    };
    r.gdtr = mmr(UC_X86_REG_GDTR), r.idtr = mmr(UC_X86_REG_IDTR);
    r.tr = mmr(UC_X86_REG_TR), r.ldtr = mmr(UC_X86_REG_LDTR);
    return r;
}

// ---- memory

bool Machine::read_phys(uint64_t paddr, void *out, size_t len) const {
    if (paddr > config_.ram_size || len > config_.ram_size - paddr)
        return false;
    std::memcpy(out, ram_ + paddr, len);
    return true;
}

bool Machine::write_phys(uint64_t paddr, const void *in, size_t len) {
    if (paddr > config_.ram_size || len > config_.ram_size - paddr)
        return false;
    std::memcpy(ram_ + paddr, in, len);
    return true;
}

// Splits [vaddr, vaddr + len) at page boundaries and hands each piece's physical address
// to `access`; false when a page is unmapped or `access` fails.
template <typename Access>
static bool by_page(Machine &m, uint32_t vaddr, size_t len, Access access, bool in_force = false) {
    uint64_t v = vaddr;
    size_t done = 0;
    while (done < len) {
        if (v > UINT32_MAX)
            return false;
        size_t chunk = std::min<size_t>(len - done, 4096 - (v & 0xFFF));
        auto p = !m.platform() ? std::optional<uint32_t>(uint32_t(v))
                 : in_force    ? m.platform()->translate_in_force(m, uint32_t(v))
                               : m.platform()->translate(m, uint32_t(v));
        if (!p || !access(*p, done, chunk))
            return false;
        v += chunk, done += chunk;
    }
    return true;
}

bool Machine::read_virt(uint32_t vaddr, void *out, size_t len) {
    auto *dst = static_cast<uint8_t *>(out);
    return by_page(*this, vaddr, len,
                   [&](uint32_t p, size_t at, size_t n) { return read_phys(p, dst + at, n); });
}

bool Machine::write_virt(uint32_t vaddr, const void *in, size_t len) {
    auto *src = static_cast<const uint8_t *>(in);
    return by_page(*this, vaddr, len,
                   [&](uint32_t p, size_t at, size_t n) { return write_phys(p, src + at, n); });
}

std::optional<uint32_t> Machine::read32(uint32_t vaddr) {
    uint32_t v;
    if (!read_virt(vaddr, &v, 4))
        return std::nullopt;
    return v;
}

bool Machine::write32(uint32_t vaddr, uint32_t value) {
    return write_virt(vaddr, &value, 4);
}

std::optional<std::string> Machine::read_text(uint32_t vaddr, uint32_t limit, std::string *why) {
    std::string out;
    uint64_t v = vaddr;
    while (out.size() < limit) {
        uint8_t chunk[256];
        size_t n = std::min<size_t>({sizeof chunk, limit - out.size(), 4096 - (v & 0xFFF)});
        const bool read =
            v <= UINT32_MAX &&
            by_page(
                *this, uint32_t(v), n,
                [&](uint32_t p, size_t at, size_t k) { return read_phys(p, chunk + at, k); }, true);
        if (!read) {
            if (why)
                *why = fmt::format("is unreadable at 0x{:08x}", v);
            return std::nullopt;
        }
        auto *zero = static_cast<uint8_t *>(std::memchr(chunk, 0, n));
        if (zero) {
            out.append(reinterpret_cast<char *>(chunk), zero - chunk);
            return out;
        }
        out.append(reinterpret_cast<char *>(chunk), n);
        v += n;
    }
    if (why)
        *why = fmt::format("has no terminating zero within {} bytes", limit);
    return std::nullopt;
}

// ---- symbols, screen, disassembly

std::string Platform::place(Machine &m, uint32_t address, std::string_view note) {
    return m.describe(address) + std::string(note);
}

std::string Machine::describe(uint32_t address) const {
    std::string sym = image_.describe(address);
    if (sym.empty() && platform_ != nullptr)
        sym = platform_->describe_other(address);
    return sym.empty() ? fmt::format("0x{:08x}", address)
                       : fmt::format("0x{:08x} ({})", address, sym);
}

Screen Machine::screen() const {
    Screen s;
    uint8_t cells[Screen::rows * Screen::columns * 2] = {};
    read_phys(vga_text, cells, sizeof cells);
    for (int r = 0; r < Screen::rows; ++r) {
        s.text[r].resize(Screen::columns);
        for (int c = 0; c < Screen::columns; ++c) {
            uint8_t ch = cells[(r * Screen::columns + c) * 2];
            s.text[r][c] = ch == 0 ? ' ' : (ch >= 0x20 && ch < 0x7F) ? char(ch) : '.';
            s.attributes[r][c] = cells[(r * Screen::columns + c) * 2 + 1];
        }
    }
    return s;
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

uint32_t Machine::instruction_length(uint32_t vaddr) {
    uint8_t bytes[16];
    size_t n = 0;
    while (n < sizeof bytes && uint64_t(vaddr) + n <= UINT32_MAX &&
           read_virt(uint32_t(vaddr + n), bytes + n, 1))
        ++n;
    cs_insn *insn = nullptr;
    const size_t count = cs_disasm(capstone_, bytes, n, vaddr, 1, &insn);
    if (count == 0)
        return 0;
    const uint32_t length = insn[0].size;
    cs_free(insn, count);
    return length;
}

std::string Machine::disassemble(uint32_t vaddr) {
    uint8_t bytes[16];
    size_t n = 0;
    while (n < sizeof bytes && uint64_t(vaddr) + n <= UINT32_MAX &&
           read_virt(uint32_t(vaddr + n), bytes + n, 1))
        ++n;
    cs_insn *insn = nullptr;
    // 16-bit code while CR0.PE is clear.
    const size_t handle = (reg(UC_X86_REG_CR0) & x86::cr0_pe) ? capstone_ : capstone16_;
    size_t count = cs_disasm(handle, bytes, n, vaddr, 1, &insn);
    if (count == 0)
        return {};
    std::string text = insn[0].mnemonic;
    if (insn[0].op_str[0])
        text += std::string(" ") + insn[0].op_str;
    cs_free(insn, count);
    return text;
}

// ---- test helpers

bool Machine::inject_exception(uint32_t vector, std::optional<uint32_t> error_code) {
    if (!booted_ || ended())
        return false;
    exceptions_->reset();
    Interrupt irq;
    irq.vector = vector;
    irq.instruction = eip();
    irq.error_code = error_code;
    irq.injected = true;
    if (!platform_->on_interrupt(*this, irq) && !ended())
        stop(EndReason::unhandled_fault,
             fmt::format("unhandled injected exception {} at {}", vector, describe(eip())));
    return !ended();
}

void Machine::force_return(uint32_t eax) {
    uint32_t esp = reg(UC_X86_REG_ESP);
    auto ret = read32(esp);
    if (!ret)
        throw std::runtime_error(fmt::format("force_return: stack at 0x{:08x} unreadable", esp));
    set_reg(UC_X86_REG_EIP, *ret);
    set_reg(UC_X86_REG_ESP, esp + 4);
    set_reg(UC_X86_REG_EAX, eax);
}

} // namespace hvsim
