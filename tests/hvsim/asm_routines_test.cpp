// The image's assembly routines (the simulator marker, the hypercall stubs and the CPU and
// port helpers) run on the reference machine with a minimal platform, each called as C code
// calls it: arguments pushed, a return address that ends the run. The test then checks what
// the processor saw: the marker's registers, the block on the stack at INT 0xDE, the port
// accesses, the segment and control registers, and that nothing else changed.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hvsim/engine/machine.h"
#include "hvsim/hypervisor/hypercalls.h"

namespace {

constexpr uint32_t memory_size = 2u << 20;
constexpr uint32_t return_address = 0x1000; // holds a HLT; reaching it ends a call
constexpr uint32_t stack_top = 0x80000;
constexpr uint32_t gdt_address = 0x2000;
constexpr uint32_t tss_address = 0x3000;
constexpr uint32_t bare_code_address = 0x1100;

struct Trap {
    uint32_t vector, eax;
    std::vector<uint32_t> stack; // the first words at ESP
};
struct Marker {
    uint32_t eax, ebx, ecx, edx;
};
struct Port {
    uint32_t port;
    int size;
    uint32_t value;
    bool operator==(const Port &) const = default;
};

// All of RAM at address 0 and nothing set at entry: the processor as Unicorn opens it.
// Records every trap, marker and port access and answers them as the test says. INT 0xDE
// resumes after the instruction; any other exception ends the run, and an invalid opcode is
// kept apart (the engine reports it without an interrupt).
class RoutinesPlatform : public hvsim::Platform {
  public:
    std::string_view name() const override { return "assembly routines"; }
    void map_memory(hvsim::Machine &m) override {
        ASSERT_EQ(uc_mem_map_ptr(m.uc(), 0, m.ram_size(), UC_PROT_ALL, m.ram()), UC_ERR_OK);
    }
    void enter(hvsim::Machine &) override {}
    bool on_interrupt(hvsim::Machine &m, const hvsim::Interrupt &irq) override {
        if (irq.vector == 6 && !irq.software) {
            invalid_opcode_at = m.eip();
            return false;
        }
        Trap t{irq.vector, m.reg(UC_X86_REG_EAX), {}};
        const uint32_t sp = m.reg(UC_X86_REG_ESP);
        for (int i = 0; i < 6; ++i)
            t.stack.push_back(m.read32(sp + 4 * i).value_or(0xDEADDEAD));
        traps.push_back(t);
        m.set_reg(UC_X86_REG_EAX, trap_answer);
        return irq.vector == 0xDE;
    }
    // The machine has taken the marker and left EAX as it was at the marker for operations
    // 2 and 8: these are the registers the marker saw, and the test's answer goes in EAX.
    void on_simulator_call(hvsim::Machine &m, const hvsim::SimOp &) override {
        markers.push_back({m.reg(UC_X86_REG_EAX), m.reg(UC_X86_REG_EBX), m.reg(UC_X86_REG_ECX),
                           m.reg(UC_X86_REG_EDX)});
        m.set_reg(UC_X86_REG_EAX, marker_answer);
    }
    bool on_port(hvsim::Machine &, hvsim::PortAccess &a) override {
        if (a.out) {
            outs.push_back({a.port, a.size, a.value});
            return true;
        }
        const auto it = port_values.find(a.port);
        a.value = it == port_values.end() ? 0xFFFFFFFFu : it->second;
        if (a.size < 4)
            a.value &= (1u << (8 * a.size)) - 1;
        ins.push_back({a.port, a.size, a.value});
        return true;
    }

    std::vector<Trap> traps;
    std::vector<Marker> markers;
    std::vector<Port> ins, outs;
    std::map<uint32_t, uint32_t> port_values; // what IN returns; all ones otherwise
    uint32_t trap_answer = 0, marker_answer = 0;
    std::optional<uint32_t> invalid_opcode_at;
};

// The routines linked on their own at 1 MiB, booted on the reference machine.
class RoutineMachine : public RoutinesPlatform {
  public:
    RoutineMachine() : machine_(config()) {
        machine_.load(hvsim::ElfImage::load_file(PAGEPOKE_ASM_ROUTINES));
        machine_.boot(*this);
        const uint8_t hlt = 0xF4;
        machine_.write_phys(return_address, &hlt, 1);
    }

    uint32_t reg(int id) { return machine_.reg(id); }
    void set_reg(int id, uint32_t v) { machine_.set_reg(id, v); }
    uc_x86_mmr table_register(int id) {
        uc_x86_mmr m{};
        uc_reg_read(machine_.uc(), id, &m);
        return m;
    }
    void write32(uint32_t address, uint32_t value) { machine_.write_phys(address, &value, 4); }
    uint32_t read32(uint32_t address) {
        uint32_t v = 0;
        machine_.read_phys(address, &v, 4);
        return v;
    }

    // Calls the routine as cdecl code does; returns EAX. With `ended`, a run that ends
    // before the return is expected: *ended says whether it did.
    uint32_t call(const std::string &name, const std::vector<uint32_t> &args = {},
                  bool *ended = nullptr) {
        const auto address = machine_.symbol(name);
        if (!address) {
            ADD_FAILURE() << name << " is not in the routines image";
            return 0;
        }
        uint32_t sp = stack_top;
        for (auto a = args.rbegin(); a != args.rend(); ++a)
            write32(sp -= 4, *a);
        write32(sp -= 4, return_address);
        set_reg(UC_X86_REG_ESP, sp);
        set_reg(UC_X86_REG_EIP, *address);
        const bool returned = machine_.run_until(return_address);
        if (ended != nullptr)
            *ended = !returned;
        else
            EXPECT_TRUE(returned) << name << ": " << machine_.result().detail;
        if (ended == nullptr) {
            EXPECT_EQ(reg(UC_X86_REG_EIP), return_address) << name << " did not return";
            EXPECT_EQ(reg(UC_X86_REG_ESP), stack_top - 4 * args.size())
                << name << " left ESP moved";
        }
        return reg(UC_X86_REG_EAX);
    }

    // EDX:EAX from a lone RDTSC placed at a free address, outside the routines.
    uint64_t bare_rdtsc() {
        const uint8_t rdtsc[] = {0x0F, 0x31};
        machine_.write_phys(bare_code_address, rdtsc, sizeof rdtsc);
        set_reg(UC_X86_REG_EIP, bare_code_address);
        EXPECT_TRUE(machine_.run_until(bare_code_address + sizeof rdtsc))
            << machine_.result().detail;
        return (uint64_t(reg(UC_X86_REG_EDX)) << 32) | reg(UC_X86_REG_EAX);
    }

    // A flat descriptor table: 0x08 the task-state segment, 0x10 code, 0x18 data.
    void write_gdt() {
        const uint32_t words[8] = {0,
                                   0,
                                   (tss_address << 16) | 0x67,
                                   0x00008900u | ((tss_address >> 16) & 0xFF),
                                   0x0000FFFFu,
                                   0x00CF9A00u,
                                   0x0000FFFFu,
                                   0x00CF9200u};
        machine_.write_phys(gdt_address, words, sizeof words);
    }

    std::string disassemble(uint32_t address) { return machine_.disassemble(address); }

  private:
    static hvsim::Config config() {
        hvsim::Config c;
        c.ram_size = memory_size;
        return c;
    }

    hvsim::Machine machine_;
};

// ---- The simulator marker -----------------------------------------------------------

TEST(AsmSimCall, MarkerSeesTheConventionAndEbxSurvives) {
    RoutineMachine m;
    m.set_reg(UC_X86_REG_EBX, 0xB0B0B0B0u);
    m.set_reg(UC_X86_REG_EAX, 0xEEEEEEEEu);
    m.marker_answer = 0x99;
    EXPECT_EQ(m.call("sim_call", {0x0B2F0002u, 0x1234, 0x5678}), 0x99u);
    ASSERT_EQ(m.markers.size(), 1u);
    EXPECT_EQ(m.markers[0].eax, 0u);
    EXPECT_EQ(m.markers[0].ebx, 0x0B2F0002u);
    EXPECT_EQ(m.markers[0].ecx, 0x1234u);
    EXPECT_EQ(m.markers[0].edx, 0x5678u);
    EXPECT_EQ(m.reg(UC_X86_REG_EBX), 0xB0B0B0B0u);
}

TEST(AsmSimCall, UnansweredCallYieldsZero) {
    RoutineMachine m;
    m.marker_answer = 0; // the marker itself changes nothing
    m.set_reg(UC_X86_REG_EAX, 0xEEEEEEEEu);
    EXPECT_EQ(m.call("sim_call", {0x0B2F0008u, 1, 2}), 0u);
}

// ---- The hypercall stubs ------------------------------------------------------------

TEST(AsmHypercalls, EachStubTrapsWithItsOperationAndArgumentBlock) {
    for (const hvsim::HypercallInfo &op : hvsim::hypercall_table()) {
        if (hvsim::HvOp(op.op) ==
            hvsim::HvOp::exit) // does not return: ExitTrapsThenFaultsIfResumed
            continue;
        // The image's stub for an unused operation N is hv_opN.
        const std::string stub =
            op.name.starts_with("hv_") ? std::string(op.name) : "hv_" + std::string(op.name);
        SCOPED_TRACE(stub);
        RoutineMachine m;
        std::vector<uint32_t> args;
        for (unsigned i = 0; i < op.words; ++i)
            args.push_back(0xA0000000u + 0x111u * (i + 1));
        m.set_reg(UC_X86_REG_EBP, 0x7777u);
        m.set_reg(UC_X86_REG_EBX, 0x5555u);
        m.trap_answer = 0x4321;
        EXPECT_EQ(m.call(stub, args), 0x4321u);
        ASSERT_EQ(m.traps.size(), 1u);
        EXPECT_EQ(m.traps[0].vector, 0xDEu);
        EXPECT_EQ(m.traps[0].eax, op.op);
        EXPECT_EQ(
            std::vector<uint32_t>(m.traps[0].stack.begin(), m.traps[0].stack.begin() + op.words),
            args);
        EXPECT_EQ(m.reg(UC_X86_REG_EBP), 0x7777u);
        EXPECT_EQ(m.reg(UC_X86_REG_EBX), 0x5555u);
    }
}

TEST(AsmHypercalls, ExitTrapsThenFaultsIfResumed) {
    RoutineMachine m;
    bool ended = false;
    m.call("hv_exit", {static_cast<uint32_t>(-13)}, &ended);
    EXPECT_TRUE(ended);
    ASSERT_EQ(m.traps.size(), 1u);
    EXPECT_EQ(m.traps[0].eax, 1u);
    EXPECT_EQ(m.traps[0].stack[0], static_cast<uint32_t>(-13));
    ASSERT_TRUE(m.invalid_opcode_at.has_value()); // the instruction after the trap
    EXPECT_EQ(m.disassemble(*m.invalid_opcode_at), "ud2");
}

// ---- Ports --------------------------------------------------------------------------

TEST(AsmPorts, InputsAreZeroExtendedAndOutputsSendTheLowBits) {
    RoutineMachine m;
    m.port_values = {{0x60, 0xFF}, {0x1F0, 0xFFFF}, {0xCFC, 0x89ABCDEFu}};
    m.set_reg(UC_X86_REG_EAX, 0xFFFFFFFFu);
    EXPECT_EQ(m.call("x86_in8", {0x60}), 255u);
    m.set_reg(UC_X86_REG_EAX, 0xFFFFFFFFu);
    EXPECT_EQ(m.call("x86_in16", {0x1F0}), 65535u);
    EXPECT_EQ(m.call("x86_in32", {0xCFC}), 0x89ABCDEFu);
    EXPECT_EQ(m.ins,
              (std::vector<Port>{{0x60, 1, 0xFF}, {0x1F0, 2, 0xFFFF}, {0xCFC, 4, 0x89ABCDEFu}}));

    m.call("x86_out8", {0x21, 0x1234});
    m.call("x86_out16", {0x1F0, 0xABCD1234u});
    m.call("x86_out32", {0xCF8, 0x80000010u});
    m.call("x86_out8", {0x10020, 0xFD}); // the port is 16 bits
    EXPECT_EQ(m.outs,
              (std::vector<Port>{
                  {0x21, 1, 0x34}, {0x1F0, 2, 0x1234}, {0xCF8, 4, 0x80000010u}, {0x20, 1, 0xFD}}));
}

TEST(AsmPorts, IoDelayReadsPort0x80TwiceAndKeepsEveryRegister) {
    RoutineMachine m;
    const int regs[] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                        UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP};
    for (unsigned i = 0; i < std::size(regs); ++i)
        m.set_reg(regs[i], 0x11111111u * (i + 1));
    const uint32_t eflags = m.reg(UC_X86_REG_EFLAGS);
    m.call("x86_io_delay");
    for (unsigned i = 0; i < std::size(regs); ++i)
        EXPECT_EQ(m.reg(regs[i]), 0x11111111u * (i + 1)) << "register " << i;
    EXPECT_EQ(m.reg(UC_X86_REG_EFLAGS), eflags);
    EXPECT_EQ(m.ins, (std::vector<Port>{{0x80, 1, 0xFF}, {0x80, 1, 0xFF}}));
}

// ---- Descriptor tables, segments, control registers, flags ---------------------------

TEST(AsmCpu, LoadGdtReloadsEverySegmentRegister) {
    RoutineMachine m;
    m.write_gdt();
    m.call("x86_load_gdt", {gdt_address, 0x1F});
    const uc_x86_mmr gdtr = m.table_register(UC_X86_REG_GDTR);
    EXPECT_EQ(gdtr.base, gdt_address);
    EXPECT_EQ(gdtr.limit, 0x1Fu);
    EXPECT_EQ(m.reg(UC_X86_REG_CS), 0x10u);
    for (int seg : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS, UC_X86_REG_SS})
        EXPECT_EQ(m.reg(seg), 0x18u);
    EXPECT_EQ(m.call("x86_gdt_base"), gdt_address);
}

TEST(AsmCpu, LoadIdtTouchesNoSegmentRegister) {
    RoutineMachine m;
    const uint32_t ds = m.reg(UC_X86_REG_DS), cs = m.reg(UC_X86_REG_CS);
    m.call("x86_load_idt", {0x4000, 0x7FF});
    const uc_x86_mmr idtr = m.table_register(UC_X86_REG_IDTR);
    EXPECT_EQ(idtr.base, 0x4000u);
    EXPECT_EQ(idtr.limit, 0x7FFu);
    EXPECT_EQ(m.reg(UC_X86_REG_DS), ds);
    EXPECT_EQ(m.reg(UC_X86_REG_CS), cs);
    EXPECT_EQ(m.call("x86_idt_base"), 0x4000u);
}

TEST(AsmCpu, LoadTrTakesTheTaskStateSegment) {
    RoutineMachine m;
    m.write_gdt();
    m.call("x86_load_gdt", {gdt_address, 0x1F});
    m.call("x86_load_tr", {0xFFFF0008u});
    EXPECT_EQ(m.table_register(UC_X86_REG_TR).selector, 0x08);
    EXPECT_EQ(m.table_register(UC_X86_REG_TR).base, tss_address);
    EXPECT_EQ(m.read32(gdt_address + 12) & 0x0F00u, 0x0B00u); // the descriptor became busy
}

TEST(AsmCpu, ControlRegistersReadBackWhatWasWritten) {
    RoutineMachine m;
    m.write_gdt();
    m.call("x86_load_gdt", {gdt_address, 0x1F});
    const uint32_t cr0 = m.call("x86_get_cr0");
    EXPECT_EQ(cr0 & 1u, 1u);
    m.call("x86_set_cr0", {cr0 | 0x4u}); // EM, through the far jump
    EXPECT_EQ(m.reg(UC_X86_REG_CR0), cr0 | 0x4u);
    EXPECT_EQ(m.reg(UC_X86_REG_CS), 0x10u);
    EXPECT_EQ(m.call("x86_get_cr0"), cr0 | 0x4u);

    const struct {
        const char *set, *get;
        int reg;
        uint32_t value;
    } cases[] = {{"x86_set_cr2", "x86_get_cr2", UC_X86_REG_CR2, 0x66800123u},
                 {"x86_set_cr3", "x86_get_cr3", UC_X86_REG_CR3, 0x00123000u},
                 {"x86_set_cr4", "x86_get_cr4", UC_X86_REG_CR4, 0x00000010u}};
    for (const auto &c : cases) {
        m.call(c.set, {c.value});
        EXPECT_EQ(m.reg(c.reg), c.value) << c.set;
        EXPECT_EQ(m.call(c.get), c.value) << c.get;
    }
}

// The CR0 write ends in a far jump that reloads CS from the table. With the code
// descriptor marked not present after the load, that reload is the one thing that faults
// (#NP, vector 11); the plain control-register writes do not touch the table.
TEST(AsmCpu, Cr0WriteReloadsTheCodeSegmentFromTheTable) {
    RoutineMachine m;
    m.write_gdt();
    m.call("x86_load_gdt", {gdt_address, 0x1F});
    const uint32_t cr0 = m.call("x86_get_cr0");
    const uint32_t code_high = gdt_address + 0x10 + 4;
    m.write32(code_high, m.read32(code_high) & ~0x8000u);
    m.call("x86_set_cr2", {0x1234u});
    m.call("x86_set_cr4", {0u});
    EXPECT_TRUE(m.traps.empty());
    bool ended = false;
    m.call("x86_set_cr0", {cr0}, &ended);
    ASSERT_FALSE(m.traps.empty()) << "CS was not reloaded";
    EXPECT_EQ(m.traps[0].vector, 11u);
}

TEST(AsmCpu, InterruptFlagAndEflags) {
    RoutineMachine m;
    m.call("x86_enable_interrupts");
    EXPECT_NE(m.reg(UC_X86_REG_EFLAGS) & 0x200u, 0u);
    EXPECT_NE(m.call("x86_get_eflags") & 0x200u, 0u);
    m.call("x86_disable_interrupts");
    EXPECT_EQ(m.reg(UC_X86_REG_EFLAGS) & 0x200u, 0u);
    EXPECT_EQ(m.call("x86_get_eflags") & 0x200u, 0u);
    m.call("x86_set_eflags", {0x202u | 0x1u});
    EXPECT_EQ(m.reg(UC_X86_REG_EFLAGS) & 0x203u, 0x203u);
}

// The routine's 64-bit result lies between two counts read by a bare RDTSC around it, so
// both halves must be the counter's (the emulated counter's high half is not zero).
TEST(AsmCpu, ReadTscReturnsEdxEax) {
    RoutineMachine m;
    const uint64_t before = m.bare_rdtsc();
    const uint32_t low = m.call("x86_read_tsc");
    const uint64_t value = (uint64_t(m.reg(UC_X86_REG_EDX)) << 32) | low;
    const uint64_t after = m.bare_rdtsc();
    EXPECT_NE(before >> 32, 0u) << "the check needs a counter above 32 bits";
    EXPECT_GT(value, before);
    EXPECT_LT(value, after);
}

} // namespace
