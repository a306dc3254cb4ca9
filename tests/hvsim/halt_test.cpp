// HLT with interrupts enabled waits for the next interrupt; a run ends there only when
// nothing can wake the processor.
#include <gtest/gtest.h>

#include "tests/hvsim/host_boot.h"

namespace hvsim::testing {
namespace {

TEST(Halt, EndsOnlyWhenNothingCanWakeTheProcessor) {
    struct Case {
        const char *scenario;
        bool interrupts; // as the final HLT finds them
        uint32_t ticks;
    } cases[] = {
        {"nothing_armed", true, 0},
        {"timer_masked", true, 0},
        {"timer_ticks", false, 3},
    };
    for (const Case &c : cases) {
        HostBoot b("halt_guest");
        b.start_at(c.scenario);
        Result r = b.machine.run();
        EXPECT_EQ(r.reason, EndReason::halt) << c.scenario << ": " << r.summary;
        EXPECT_NE(r.detail.find(c.interrupts ? "interrupts enabled" : "interrupts disabled"),
                  std::string::npos)
            << c.scenario << ": " << r.detail;
        EXPECT_EQ(b.word("ticks"), c.ticks) << c.scenario;
    }
}

// A jump to itself with interrupts enabled waits as HLT does: it ends the run as a spin only
// when nothing can wake the processor, and the ticks that come are delivered.
TEST(Spin, EndsOnlyWhenNothingCanWakeTheProcessor) {
    struct Case {
        const char *scenario;
        const char *spin_at; // where the run ends
        bool interrupts;     // as the final spin finds them
        uint32_t ticks;
    } cases[] = {
        {"spin_nothing_armed", "spin_nothing_armed", true, 0},
        {"spin_timer_masked", "spin_timer_masked", true, 0},
        {"spin_timer_ticks", "spin_done", false, 3},
    };
    for (const Case &c : cases) {
        HostBoot b("halt_guest");
        b.start_at(c.scenario);
        Result r = b.machine.run();
        EXPECT_EQ(r.reason, EndReason::spin) << c.scenario << ": " << r.summary;
        ASSERT_TRUE(r.spin_address) << c.scenario;
        EXPECT_GE(*r.spin_address, b.sym(c.spin_at)) << c.scenario;
        EXPECT_LT(*r.spin_address, b.sym(c.spin_at) + 16) << c.scenario;
        EXPECT_EQ((r.registers.eflags & 0x200u) != 0, c.interrupts) << c.scenario;
        EXPECT_EQ(b.word("ticks"), c.ticks) << c.scenario;
    }
}

// The ticks 1000 timer counts apart arrive while the processor waits: HLT moves the clock
// on instead of executing its way there, and each tick is one delivery of vector 32.
TEST(Halt, WaitingMovesTheClockOn) {
    HostBoot b("halt_guest");
    b.start_at("timer_ticks");
    Result r = b.machine.run();
    ASSERT_EQ(b.word("ticks"), 3u) << r.summary;
    EXPECT_LT(r.instructions, 3 * 1000 * Pit8254::instructions_per_count)
        << "the processor executed little: HLT waited rather than counted";
    ASSERT_EQ(b.platform.deliveries().size(), 3u);
    for (const std::string &d : b.platform.deliveries())
        EXPECT_EQ(d.rfind("vector 32 ", 0), 0u) << d;
}

} // namespace
} // namespace hvsim::testing
