// MachineHooks: the block hook (what a block start finds, kept in the block cache), the
// null-segment access, the interrupt, port, unmapped-access, SYSCALL/SYSENTER and
// partial-run hooks. Only machine.cpp, which installs them, includes it.
#pragma once

#include <capstone/capstone.h>
#include <fmt/format.h>

#include <cstring>

#include "hvsim/engine/block_cache.h"
#include "hvsim/engine/instruction_length.h"
#include "hvsim/engine/machine_parts.h"
#include "hvsim/engine/quirks/exception_state.h"
#include "hvsim/engine/quirks/segment_access.h"
#include "kernel/x86/vectors.h"

namespace hvsim {

// The hooks every boot installs, as plain functions for Unicorn's C callbacks.
struct MachineHooks {
    static constexpr uint32_t x86_msr_sysenter_cs = 0x174;

    static bool is_spin(const uint8_t *b, uint32_t size) {
        static constexpr uint8_t short_jump[] = {0xEB, 0xFE};
        static constexpr uint8_t near_jump[] = {0xE9, 0xFB, 0xFF, 0xFF, 0xFF};
        return (size == 2 && std::memcmp(b, short_jump, 2) == 0) ||
               (size == 5 && std::memcmp(b, near_jump, 5) == 0);
    }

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
            if (!irq.software && x86_vector_has_error_code(intno))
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

} // namespace hvsim
