// The loader boot on the reference machine: the road to payload_main's refusal, the entry
// values that choose it, the two checks of the start-up path, and the processor as the host
// path leaves it.
#include <gmock/gmock.h>

#include "host_run.h"
#include "support_image.h"

namespace {

using host_boot::Range;
using host_boot::Ranges;
using Strings = std::vector<std::string>;

// Builds the log line a failed ASSERT in boot_host_start should leave. The line number is looked
// up in the source through the text "ASSERT(" + expr, so edits that only move the assertion need
// no change here.
std::string assertion(const std::string &expr) {
    const unsigned line =
        pagepoke_test::source_line("kernel/entry.cpp", "void boot_host_start", "ASSERT(" + expr);
    return "entry:" + std::to_string(line) + ": failed assertion `" + expr + "'";
}

// Both strings serve as search text and as part of the expected message, so they must match the
// source of the assertions character for character, spaces included.
const std::string memory_flag = "info->flags & MULTIBOOT_MEMORY";
const std::string frame_check = "n_phys_frames > (USER_MEM_START/PAGE_SIZE)";

// 640 KiB of lower and 31744 KiB of upper memory, no command line, no modules.
TEST(HostBoot, PlainRecordReachesTheRefusal) {
    host_boot::HostBoot b = host_boot::boot();
    ASSERT_EQ(b.platform->layout().info.mem_lower, 640u);
    ASSERT_EQ(b.platform->layout().info.mem_upper, 31744u);
    // Memory sizes, memory map and loader name are present; bit 0x4 is clear, so no command line
    // is given and the default argument vector is used.
    ASSERT_EQ(b.platform->layout().info.flags, 0x1u | 0x40u | 0x200u);
    ASSERT_TRUE(b.run_to("payload_main"));

    // Upper memory starts at 1 MiB, so the count is (1024 + 31744) KiB / 4 KiB = 8192 frames.
    EXPECT_EQ(b.phys32(b.symbol("n_phys_frames")), 8192u);
    // The pool ends at 16 MiB although this record describes 32 MiB.
    EXPECT_EQ(b.pool(), (Ranges{{b.image_end8(), 0x1000000}}));
    const host_boot::PayloadArgs args = b.payload_args();
    EXPECT_EQ(args.info, b.platform->layout().info_addr);
    EXPECT_EQ(args.argc, 1);
    EXPECT_EQ(args.argv_strings, (std::vector<std::optional<std::string>>{"kernel"}));
    EXPECT_EQ(args.envp, args.argv + 4) << "the empty environment is argv's null";
    EXPECT_EQ(b.phys32(b.symbol("boot_guest_flag")), 0u);

    const hvsim::Result r = b.finish();
    EXPECT_EQ(r.log, (Strings{"Well, here I am!", "Not a guest?", "This payload is guest-only",
                              "This payload is guest-only"}));
    // The outer optional tells whether a name was reported at all, the inner one whether that name
    // was null.
    EXPECT_TRUE(r.kernel_name.has_value());
    EXPECT_EQ(r.kernel_name, "kernel");
    EXPECT_EQ(r.reason, hvsim::EndReason::spin) << r.detail;
    EXPECT_THAT(r.spin_symbol, testing::StartsWith("panic")) << r.detail;
    EXPECT_EQ(r.registers.eflags & 0x200u, 0u) << "the spin keeps interrupts disabled";
}

// The descriptor loads, CR0.EM and the interrupt controllers, seen when payload_main starts.
TEST(HostBoot, ProcessorStateAtPayloadMain) {
    host_boot::HostBoot b = host_boot::boot();
    ASSERT_TRUE(b.run_to("payload_main"));
    const hvsim::Registers regs = b.machine->registers();

    // Limits are size minus one: 10 descriptors of 8 bytes give 0x4F, 256 gates of 8 bytes give
    // 0x7FF.
    EXPECT_EQ(regs.gdtr.limit, 0x4Fu);
    EXPECT_EQ(regs.gdtr.base, b.symbol("boot_gdt"));
    EXPECT_EQ(regs.idtr.limit, 0x7FFu);
    EXPECT_EQ(regs.idtr.base, b.symbol("boot_idt"));
    EXPECT_EQ(regs.cs, 0x10u);
    for (uint16_t seg : {regs.ds, regs.es, regs.fs, regs.gs, regs.ss})
        EXPECT_EQ(seg, 0x18u);
    EXPECT_EQ(regs.tr.selector, 0x08u);
    EXPECT_EQ(regs.cr0, b.at_entry.cr0 | 0x4u) << "EM set, the rest as the loader left it";
    EXPECT_EQ(b.at_entry.cr0 & 0x4u, 0u);
    EXPECT_EQ(regs.eflags & 0x200u, 0u);

    std::vector<hvsim::PortAccess> writes;
    for (const hvsim::PortAccess &p : b.machine->result().ports)
        if (p.out)
            writes.push_back(p);
    const std::vector<hvsim::PortAccess> pic = {
        {0x20, 1, 0x11, true}, {0x21, 1, 0x20, true}, {0x21, 1, 0x04, true}, {0x21, 1, 0x01, true},
        {0xA0, 1, 0x11, true}, {0xA1, 1, 0x28, true}, {0xA1, 1, 0x02, true}, {0xA1, 1, 0x01, true},
        {0x20, 1, 0x20, true}, {0xA0, 1, 0x20, true}, {0xA1, 1, 0x00, true}, {0x21, 1, 0x00, true}};
    EXPECT_EQ(writes, pic);
    EXPECT_EQ(b.machine->result().ports.size(), pic.size()) << "and no reads";
}

class HostEntryMagic : public testing::TestWithParam<uint32_t> {};

// Only the guest-boot magic, all 32 bits of it, selects the guest path: any other EAX, the
// Multiboot loader's or not, boots as a loader boot to the same refusal.
TEST_P(HostEntryMagic, AnyOtherEaxTakesTheHostPath) {
    hvsim::MultibootOptions options;
    options.customize = [](hvsim::Machine &, hvsim::MultibootLayout &l) { l.eax = GetParam(); };
    host_boot::HostBoot b = host_boot::boot(options);
    ASSERT_EQ(b.at_entry.eax, GetParam());
    ASSERT_TRUE(b.run_to("boot_host_start"));
    const hvsim::Registers regs = b.machine->registers();
    EXPECT_EQ(regs.gdtr.base, b.symbol("boot_gdt"));
    EXPECT_EQ(regs.tr.selector, 0x08u);
    // At the first instruction of a cdecl routine the return address is at ESP, so the first
    // argument is at ESP + 4.
    EXPECT_EQ(b.phys32(regs.esp + 4), b.platform->layout().info_addr) << "the record from EBX";

    const hvsim::Result r = b.finish();
    EXPECT_EQ(r.log, (Strings{"Well, here I am!", "Not a guest?", "This payload is guest-only",
                              "This payload is guest-only"}));
    EXPECT_EQ(b.phys32(b.symbol("boot_guest_flag")), 0u);
}

// Near misses of 0x2C7D0A4B: one differs in bit 0, one only in the upper half, one only in bit 31.
// A comparison of fewer than 32 bits would let one of them through to the guest path.
INSTANTIATE_TEST_SUITE_P(Eax, HostEntryMagic,
                         testing::Values(0u, 0x2C7D0A4Au, 0x2C7E0A4Bu, 0xAC7D0A4Bu, 0xFFFFFFFFu),
                         [](const testing::TestParamInfo<uint32_t> &info) {
                             char name[16];
                             snprintf(name, sizeof name, "eax_%08x", info.param);
                             return std::string(name);
                         });

// mem_upper is in KiB; frames is (1024 + mem_upper) / 4, rounded down.
struct FrameCase {
    uint32_t mem_upper;
    uint32_t frames;
    bool passes;
};

class HostFrames : public testing::TestWithParam<FrameCase> {};

TEST_P(HostFrames, MoreFramesThanTheLowSixteenMib) {
    const FrameCase c = GetParam();
    host_boot::HostBoot b = host_boot::boot(
        host_boot::with_record([&](hvsim::MultibootInfo &i) { i.mem_upper = c.mem_upper; }));
    if (c.passes) {
        ASSERT_TRUE(b.run_to("payload_main"));
        EXPECT_EQ(b.phys32(b.symbol("n_phys_frames")), c.frames);
        return;
    }
    const hvsim::Result r = b.finish();
    // A panic logs its message twice, so two equal lines are expected.
    EXPECT_EQ(r.log, Strings(2, assertion(frame_check)));
    // The count is stored before it is checked, so it can be read even after the panic.
    EXPECT_EQ(b.phys32(b.symbol("n_phys_frames")), c.frames);
    EXPECT_EQ(b.phys32(b.symbol("malloc_lmm")), 0u) << "the pool is not touched";
    EXPECT_THAT(r.spin_symbol, testing::StartsWith("panic"));
}

// The check is strict: 15363 KiB gives 16387 / 4 = 4096 frames, exactly 16 MiB, and fails; one KiB
// more completes frame 4097 and passes.
INSTANTIATE_TEST_SUITE_P(Records, HostFrames,
                         testing::Values(FrameCase{15363, 4096, false},
                                         FrameCase{15364, 4097, true}, FrameCase{0, 256, false}));

TEST(HostBoot, MemoryFlagClearStopsBeforeThePool) {
    host_boot::HostBoot b =
        host_boot::boot(host_boot::with_record([](hvsim::MultibootInfo &i) { i.flags &= ~0x1u; }));
    const hvsim::Result r = b.finish();
    EXPECT_EQ(r.log, Strings(2, assertion(memory_flag)));
    // Still zero, unlike in the frame-count failures: the flag is checked before the frame count
    // is stored.
    EXPECT_EQ(b.phys32(b.symbol("n_phys_frames")), 0u);
    EXPECT_EQ(b.phys32(b.symbol("malloc_lmm")), 0u);
    // No name was reported, not even a null one, because the panic comes before that step.
    EXPECT_FALSE(r.kernel_name.has_value());
    EXPECT_THAT(r.spin_symbol, testing::StartsWith("panic"));
}

} // namespace
