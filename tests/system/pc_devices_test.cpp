// The PC devices test kernel (tests/system/pc/pc_devices.cpp) on both machines: hvsim's
// host boot and QEMU 7.2's `pc` machine (-cpu max, a COM1 attached) log the same lines,
// and those lines are what QEMU's devices answer a Multiboot kernel: CR4 against CPUID,
// the time-stamp counter, IA32_APIC_BASE, the local APIC's
// registers as QEMU's firmware leaves them, self-IPIs by priority, the TPR, a self NMI,
// the APIC timer in both modes, the 8259A pair through LINT0, the IO-APIC routing the 8254,
// the 8254's channel 2 behind port 0x61,
// fw_cfg, the CMOS, ports 0x61, 0x64 and 0x92, the i440FX host bridge, COM1 and the HPET.
#include <gtest/gtest.h>

#include "hvsim/engine/machine.h"
#include "hvsim/pc/multiboot_platform.h"
#include "qemu_run.h"

namespace {

const std::string kernel = std::string(PAGEPOKE_PC_KERNEL_DIR) + "/pc_devices";

const std::vector<std::string> expected_log = {
    "cr4: bits not offered that did not fault 0x00000000, offered that did not stick 0x00000000",
    "rdtsc counts up yes",
    "apic base msr 0x00000000 0xfee00900",
    "apic id 0x00000000 version 0x00050014 tpr 0x00000000 ldr 0x00000000 dfr 0xffffffff",
    "apic svr 0x000001ff lint0 0x00008700 lint1 0x00008400 timer 0x00010000 error 0x00010000",
    "apic tpr written 0x2f reads 0x0000002f ppr 0x0000002f error lvt 0x000001fe",
    "self ipi 0x50: 0x00000001 in service in its handler yes after the eoi no icr idle yes",
    "with interrupts off: requested 0x50 yes 0x70 yes taken 0x00000000",
    "taken in order 0x00000070 0x00000051 0x00000050",
    "tpr 0x50: 0x61 taken 0x00000001, 0x51 held yes ppr 0x00000050, after tpr 0: 0x51 taken "
    "0x00000001",
    "self nmi with interrupts off: vector 2 taken 0x00000001",
    "apic timer one-shot: 0x00000001 interrupts, count ran down from its start yes to 0x00000000 "
    "lvt "
    "0x00000040 divide 0x0000000b",
    "apic timer periodic: 3 ticks seen yes, masked: none after yes, counting on yes initial "
    "0x00004e20",
    "apic timer stopped: count 0x00000000",
    "pic irq 0 through lint0 0x00000700: taken, masked lint0: 0x00000000, unmasked again: yes",
    "ioapic id 0x00000000 version 0x00170020 pin 2 0x00010000 0x00000000 pin 23 0x00010000",
    "ioapic pin 2 to vector 0x60: at least 3 ticks yes, none through the pic yes, entry "
    "0x00010060",
    "fw_cfg signature QEMU id 0x00000001 cpus 0x00000001 ram 0x00000000 0x02000000",
    "fw_cfg cmdline size 0x00000000 '' max cpus 0x00000001 unknown key reads 0x00000000",
    "cmos status a 0x00000026 b 0x00000002 d 0x00000080 century 0x00000020",
    "cmos memory base 0x00000280 extended 0x00007c00 0x00007c00 above 16 MiB 0x00000100 above "
    "4 GiB 0x00000000 cpus 0x00000000",
    "rtc time in bcd: yes date yes",
    "cmos byte 0x3f written 0x5a reads 0x0000005a",
    "port 0x61 gate and speaker 0x00000003 then 0x00000000, refresh toggles yes",
    "pit channel 2 mode 0: low while counting yes, rises yes, at zero or past it yes",
    "port 0x64 0x0000001c, port 0x92 0x00000002, written 0x02 reads 0x00000002",
    "pci 0:0.0 id 0x12378086 class 0x06000002 header 0x00000000 0:31.0 0xffffffff address "
    "reads 0x80000004",
    "com1 scratch 0x000000a5 ier 0x00000000 iir 0x00000001 lcr 0x00000000 mcr 0x0000000b lsr "
    "0x00000060 msr 0x00000000",
    "hpet caps 0x8086a201 period 0x00989680 timer 0 0x00000030 routes 0x00000004, halted "
    "counter 0x00000000, counts up yes",
    "hpet comparator 0 through irq 0: 0x00000001 interrupt",
    "done",
};

// With the engine's TLB and with the strict one (hvsim/pc/strict_paging.h) alike.
TEST(PcDevicesKernel, HvsimHostBootAnswersAsQemusPc) {
    for (bool strict : {false, true}) {
        hvsim::Machine m;
        m.load(hvsim::ElfImage::load_file(kernel));
        hvsim::MultibootOptions options;
        options.strict_tlb = strict;
        hvsim::MultibootPlatform platform(std::move(options));
        m.boot(platform);
        hvsim::Result r = m.run();
        ASSERT_EQ(r.reason, hvsim::EndReason::spin) << r.summary << (strict ? " (strict)" : "");
        EXPECT_EQ(r.spin_symbol, "spin") << r.summary;
        EXPECT_EQ(r.log, expected_log) << (strict ? "strict TLB" : "engine TLB");
    }
}

TEST(PcDevicesKernel, QemuLogsTheSame) {
    const loader::Run q = loader::run_image(kernel, {"--cpu", "max", "--com1"});
    ASSERT_EQ(q.status, 0) << q.output;
    EXPECT_NE(q.end_where().find("(spin)"), std::string::npos) << q.end_where();
    EXPECT_EQ(q.log(), expected_log);
}

// With two processors (the second parked in the firmware, as QEMU's SeaBIOS leaves it) the
// devices answer the boot processor as with one; fw_cfg and the CMOS count two.
std::vector<std::string> expected_with_two() {
    std::vector<std::string> log = expected_log;
    auto replace = [&](const std::string &from, const std::string &to) {
        for (std::string &line : log)
            if (auto at = line.find(from); at != std::string::npos)
                line.replace(at, from.size(), to);
    };
    replace("cpus 0x00000001 ram", "cpus 0x00000002 ram");
    replace("max cpus 0x00000001", "max cpus 0x00000002");
    replace("4 GiB 0x00000000 cpus 0x00000000", "4 GiB 0x00000000 cpus 0x00000001");
    return log;
}

TEST(PcDevicesKernel, WithTwoProcessorsHvsimAnswersTheBootProcessorAsQemu) {
    ASSERT_NE(expected_with_two(), expected_log) << "the three lines to change are there";
    hvsim::Machine m;
    m.load(hvsim::ElfImage::load_file(kernel));
    hvsim::MultibootOptions options;
    options.processors = 2;
    hvsim::MultibootPlatform platform(std::move(options));
    m.boot(platform);
    hvsim::Result r = m.run();
    ASSERT_EQ(r.reason, hvsim::EndReason::spin) << r.summary;
    EXPECT_EQ(r.spin_symbol, "spin") << r.summary;
    EXPECT_EQ(r.log, expected_with_two());
}

TEST(PcDevicesKernel, WithTwoProcessorsQemuLogsTheSame) {
    const loader::Run q = loader::run_image(kernel, {"--cpu", "max", "--com1", "--smp", "2"});
    ASSERT_EQ(q.status, 0) << q.output;
    EXPECT_EQ(q.log(), expected_with_two());
}

} // namespace
