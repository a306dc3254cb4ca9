// The guest start-up path on the real image: the frame count the hypervisor hands over in
// EBX, what payload_main finds when it starts (its arguments, the pool, the boot-mode
// record), and the spin that follows should a start-up routine return.
#include <gtest/gtest.h>

#include "support_guest.h"
#include "support_image.h"

namespace {

using namespace pagepoke_test;

std::string frame_assertion() {
    const unsigned line = source_line("kernel/entry.cpp", "void boot_guest_start",
                                      "ASSERT(n_phys_frames > (USER_MEM_START/PAGE_SIZE));");
    return "entry:" + std::to_string(line) +
           ": failed assertion `n_phys_frames > (USER_MEM_START/PAGE_SIZE)'";
}

struct FrameCase {
    uint32_t ebx;
    bool passes;
};

void PrintTo(const FrameCase &c, std::ostream *os) {
    *os << "EBX " << c.ebx;
}

class GuestFrames : public testing::TestWithParam<FrameCase> {};

TEST_P(GuestFrames, FrameCountCheck) {
    // EBX - 3 frames, compared as a signed number with the 4096 frames of the low 16 MiB.
    const FrameCase &c = GetParam();
    GuestRun run = boot_guest(guest_config({}, c.ebx));
    const hvsim::Result &r = run.finish();
    EXPECT_EQ(run.symbol32("n_phys_frames"), c.ebx - 3);
    if (c.passes) {
        EXPECT_EQ(r.exit_status, 1) << describe(r);
        EXPECT_EQ(r.log, passing_log());
        return;
    }
    // The panic logs its message once directly and once through the console line, then
    // stops for good; nothing was built and no hypercall was made.
    const std::vector<std::string> expected = {frame_assertion(), frame_assertion()};
    EXPECT_EQ(r.log, expected) << describe(r);
    EXPECT_EQ(r.reason, hvsim::EndReason::spin) << describe(r);
    EXPECT_FALSE(r.exit_status);
    EXPECT_TRUE(run.hv->hypercalls().empty());
    EXPECT_EQ(run.symbol32("malloc_lmm"), 0u) << "the pool is untouched";
    EXPECT_EQ(run.symbol32("boot_guest_flag"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ebx, GuestFrames,
                         testing::Values(FrameCase{4099, false}, FrameCase{0x1004, true},
                                         FrameCase{2, false}, FrameCase{0x80000003, false}),
                         [](const testing::TestParamInfo<FrameCase> &info) {
                             return "ebx_" + std::to_string(info.param.ebx);
                         });

struct StartCase {
    std::optional<uint32_t> frames;
    std::optional<uint32_t> maxvaddr;
};

void PrintTo(const StartCase &c, std::ostream *os) {
    *os << "frames " << (c.frames ? std::to_string(*c.frames) : "default") << ", maxvaddr "
        << (c.maxvaddr ? std::to_string(*c.maxvaddr) : "default");
}

class GuestStart : public testing::TestWithParam<StartCase> {};

TEST_P(GuestStart, PayloadMainFindsTheGuestEnvironment) {
    hvsim::GuestConfig config = guest_config({}, GetParam().frames);
    config.maxvaddr = GetParam().maxvaddr;
    GuestRun run = boot_guest(config);
    ASSERT_TRUE(run.run_to("payload_main"));
    hvsim::Machine &m = *run.machine;

    // payload_main(null, 2, {"kernel", "-guest", null}, null), cdecl.
    const uint32_t esp = m.reg(UC_X86_REG_ESP);
    EXPECT_EQ(run.phys32(esp + 4), 0u) << "no Multiboot record";
    EXPECT_EQ(run.phys32(esp + 8), 2u);
    const uint32_t argv = run.phys32(esp + 12);
    EXPECT_EQ(m.read_text(run.phys32(argv), 64), "kernel");
    EXPECT_EQ(m.read_text(run.phys32(argv + 4), 64), "-guest");
    EXPECT_EQ(run.phys32(argv + 8), 0u);
    EXPECT_EQ(run.phys32(esp + 16), 0u) << "no environment vector";

    // The boot-mode record.
    EXPECT_EQ(run.symbol32("n_phys_frames"), run.hv->frames() - 3);
    EXPECT_EQ(run.symbol32("boot_guest_maxvaddr"), run.hv->maxvaddr());
    if (GetParam().maxvaddr) {
        EXPECT_EQ(run.hv->maxvaddr(), *GetParam().maxvaddr);
    }

    // The pool: one region [0, 16 MiB), flags 0, pri 1, free from the end of the image
    // rounded up to 8 to 16 MiB, in one block.
    const uint32_t free_start = (symbol("boot_image_end") + 7) & ~7u;
    const uint32_t region = run.symbol32("malloc_lmm");
    ASSERT_NE(region, 0u);
    EXPECT_EQ(run.phys32(region + 0), 0u) << "one region";
    EXPECT_EQ(run.phys32(region + 8), 0u) << "min";
    EXPECT_EQ(run.phys32(region + 12), 0x1000000u) << "max";
    EXPECT_EQ(run.phys32(region + 16), 0u) << "flags";
    EXPECT_EQ(run.phys32(region + 20), 1u) << "pri";
    EXPECT_EQ(run.phys32(region + 24), 0x1000000u - free_start) << "free";
    const uint32_t node = run.phys32(region + 4);
    EXPECT_EQ(node, free_start);
    EXPECT_EQ(run.phys32(node + 0), 0u) << "one free block";
    EXPECT_EQ(run.phys32(node + 4), 0x1000000u - free_start);

    // hv_in_guest_mode, called by the image itself: run to it, then to its return.
    ASSERT_TRUE(run.run_to("hv_in_guest_mode"));
    const uint32_t return_address = run.phys32(m.reg(UC_X86_REG_ESP));
    ASSERT_TRUE(m.run_until(return_address)) << describe(m.result());
    EXPECT_EQ(m.reg(UC_X86_REG_EAX), 1u);
}

TEST_P(GuestStart, EntryHandsEbxAndEcxOverUntouched) {
    // The guest path only loads the stack pointer: no CLI, no table loads, no segment
    // loads, and boot_guest_start(EBX, ECX) gets the entry values as they were.
    hvsim::GuestConfig config = guest_config({}, GetParam().frames);
    config.maxvaddr = GetParam().maxvaddr;
    GuestRun run = boot_guest(config);
    const hvsim::Registers entry = run.machine->registers();
    ASSERT_EQ(entry.eax, 0x2C7D0A4Bu);
    ASSERT_TRUE(run.run_to("boot_guest_start"));
    const hvsim::Registers now = run.machine->registers();

    EXPECT_EQ(now.esp, symbol("boot_stack") + 4096 - 12) << "two arguments and the return";
    EXPECT_EQ(run.phys32(now.esp + 4), entry.ebx);
    EXPECT_EQ(run.phys32(now.esp + 8), entry.ecx);
    EXPECT_EQ(now.eflags & 0x200u, entry.eflags & 0x200u) << "interrupt flag";
    EXPECT_EQ(now.gdtr.base, entry.gdtr.base);
    EXPECT_EQ(now.gdtr.limit, entry.gdtr.limit);
    EXPECT_EQ(now.idtr.base, entry.idtr.base);
    EXPECT_EQ(now.idtr.limit, entry.idtr.limit);
    EXPECT_EQ(now.tr.selector, entry.tr.selector);
    EXPECT_EQ(now.cs, entry.cs);
    EXPECT_EQ(now.ds, entry.ds);
    EXPECT_EQ(now.ss, entry.ss);
    EXPECT_EQ(now.es, entry.es);
}

INSTANTIATE_TEST_SUITE_P(Frames, GuestStart,
                         testing::Values(StartCase{}, StartCase{0x1004, 0x7FFFF000u},
                                         StartCase{0x10000, {}}));

class GuestReturn : public testing::TestWithParam<const char *> {};

// boot_guest_start made to return at once, or after payload_main returned: the entry routine
// spins where it is, without touching the screen (a guest boot owns no screen) and without
// a word to the log or a hypercall.
TEST_P(GuestReturn, SpinsWithoutFillingTheScreen) {
    GuestRun run = boot_guest(guest_config());
    ASSERT_TRUE(run.run_to(GetParam()));
    hvsim::Machine &m = *run.machine;
    const std::vector<uint8_t> pattern(4000, 0x5A);
    ASSERT_TRUE(m.write_phys(hvsim::Machine::vga_text, pattern.data(), pattern.size()));
    const size_t lines_before = m.result().log.size();
    const size_t calls_before = run.hv->hypercalls().size();
    m.force_return(0);

    const hvsim::Result &r = run.finish();
    EXPECT_EQ(r.reason, hvsim::EndReason::spin) << describe(r);
    ASSERT_TRUE(r.spin_address);
    EXPECT_GT(*r.spin_address, symbol("boot_entry"));
    EXPECT_LT(*r.spin_address, symbol("vga_fill_message")) << "the spin of the entry routine";
    EXPECT_EQ(r.log.size(), lines_before) << describe(r);
    EXPECT_EQ(run.hv->hypercalls().size(), calls_before);
    std::vector<uint8_t> screen(4000);
    ASSERT_TRUE(m.read_phys(hvsim::Machine::vga_text, screen.data(), screen.size()));
    EXPECT_EQ(screen, pattern);
}

INSTANTIATE_TEST_SUITE_P(Routines, GuestReturn, testing::Values("boot_guest_start", "payload_main"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

} // namespace
