// The PC test kernel (tests/system/pc/) on both machines: hvsim's host boot and QEMU's own
// Multiboot loader log the same lines, and those lines say what a 32-bit x86 PC does:
// values read through non-identity and 4 MiB mappings, a remap seen only after INVLPG or a
// CR3 reload, a translation kept across a ring 3 -> 0 interrupt, page faults with their error
// codes, CR2 and EIP, INT n refused by its gate, the frame of a ring 3 -> 0 interrupt and of a ring
// 3 -> 1 one, port faults at CPL 3 through the I/O bitmap, CLI at CPL 3, CPUID's features, and the
// timer with and without EOI, woken from HLT.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hvsim/engine/machine.h"
#include "hvsim/pc/multiboot_platform.h"
#include "qemu_run.h"

namespace {

const std::string kernel = std::string(PAGEPOKE_PC_KERNEL_DIR) + "/pc_kernel";

std::string hex(uint32_t v) {
    return fmt::format("0x{:08x}", v);
}

struct Symbols {
    hvsim::ElfImage elf = hvsim::ElfImage::load_file(kernel);
    uint32_t operator()(const char *name) const {
        auto a = elf.symbol(name);
        EXPECT_TRUE(a) << name;
        return a.value_or(0);
    }
};

std::string fault(uint32_t vector, uint32_t error, uint32_t eip, unsigned cpl,
                  std::optional<uint32_t> cr2 = {}) {
    return "vector " + hex(vector) + " error " + hex(error) + " eip " + hex(eip) +
           (cr2 ? " cr2 " + hex(*cr2) : "") + " cpl " + hex(cpl);
}

// What the processor must report, from the kernel's own addresses.
std::vector<std::string> expected_log(const Symbols &sym) {
    const uint32_t ring3_top = sym("_ZN12_GLOBAL__N_111ring3_stackE") + 8192;
    return {
        "magic 0x2badb002 mmap 0x00000001 loader name 0x00000001",
        "cpuid fpu 0x00000001 pse 0x00000001 tsc 0x00000001",
        "window reads 0xa1a1a1a1, the 4 MiB alias reads 0xb2b2b2b2",
        "remapped, before INVLPG 0xa1a1a1a1, after 0xb2b2b2b2",
        "remapped back, before the CR3 reload 0xb2b2b2b2, after 0xa1a1a1a1",
        fault(14, 0x0, sym("read_at_insn"), 0, 0x00C00000),  // not present, read
        fault(14, 0x3, sym("write_at_insn"), 0, 0x00401000), // read-only under WP
        fault(13, 0x50 * 8 + 2, sym("int50"), 0),            // beyond the IDT's limit
        fault(11, 0x41 * 8 + 2, sym("int41"), 0),            // gate not present
        "ring 3 int 0x80: eip " + hex(sym("user_entry") + 2) +
            " cs 0x0000001b eflags 0x00000002 esp " + hex(ring3_top) +
            " ss 0x00000023 frame below esp0 0x00000014",
        "after ring 3 -> 0, the window remapped without INVLPG reads 0xa1a1a1a1",
        fault(13, 0x40 * 8 + 2, sym("int40"), 3), // a ring-0 gate called from ring 3
        "ring 3 int 0x82 into ring 1: eip " + hex(sym("int82") + 2) +
            " cs 0x0000001b ss 0x00000023 esp in the ring 3 stack 0x00000001 frame below esp1 "
            "0x00000014 cs now 0x00000031",
        fault(13, 0, sym("cli"), 1), // CLI in ring 1 > IOPL 0, delivered into ring 0
        "ring 3: port 0x80 passed the bitmap",
        fault(13, 0, sym("outb") + 8, 3), // port 0x81: its bit is set
        fault(13, 0, sym("cli"), 3),      // CPL 3 > IOPL 0
        "ring 3: back from the port and CLI faults",
        "pic masks 0x000000fe 0x000000ff",
        "ticks with EOI after HLT: 0x00000003",
        "ticks without EOI: 0x00000001",
        "ticks after the EOI: 0x00000002",
        "done",
    };
}

// With the engine's TLB and with the strict one (hvsim/pc/strict_paging.h) alike.
TEST(PcKernel, HvsimHostBootLogsWhatAPcDoes) {
    Symbols sym;
    for (bool strict : {false, true}) {
        hvsim::Machine m;
        m.load(hvsim::ElfImage::load_file(kernel));
        hvsim::MultibootOptions options;
        options.strict_tlb = strict;
        hvsim::MultibootPlatform platform(std::move(options));
        m.boot(platform);
        hvsim::Result r = m.run();
        ASSERT_EQ(r.reason, hvsim::EndReason::spin) << r.summary << (strict ? " (strict)" : "");
        EXPECT_EQ(r.spin_address, sym("spin"));
        EXPECT_EQ(r.log, expected_log(sym)) << (strict ? "strict TLB" : "engine TLB");
    }
}

TEST(PcKernel, QemuLogsTheSame) {
    Symbols sym;
    const loader::Run q = loader::run_image(kernel, {});
    ASSERT_EQ(q.status, 0) << q.output;
    EXPECT_EQ(q.end_where(), fmt::format("0x{:08x} (spin)", sym("spin")));
    EXPECT_EQ(q.log(), expected_log(sym));
}

} // namespace
