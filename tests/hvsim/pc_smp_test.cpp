// A PC of several processors with only the boot processor started: a halt or a jump to
// itself waits for interrupts as on one processor (the parked processors cannot run), the
// run ends once nothing can wake any of them, and the ending names the processor.
#include <gtest/gtest.h>

#include "tests/hvsim/host_boot.h"

namespace hvsim::testing {
namespace {

TEST(SmpHalt, EndsWhenNoProcessorCanRunAndNamesTheLast) {
    struct Case {
        const char *scenario;
        EndReason reason;
        const char *note; // in the final line
        uint32_t ticks;
    } cases[] = {
        {"nothing_armed", EndReason::halt, "with interrupts enabled on processor 0", 0},
        {"timer_masked", EndReason::halt, "with interrupts enabled on processor 0", 0},
        {"timer_ticks", EndReason::halt, "with interrupts disabled on processor 0", 3},
        {"spin_nothing_armed", EndReason::spin, "(spin_nothing_armed+0x6) on processor 0", 0},
        {"spin_timer_ticks", EndReason::spin, "(spin_done+0x1) on processor 0", 3},
    };
    for (unsigned processors : {2u, 4u}) {
        for (const Case &c : cases) {
            MultibootOptions options;
            options.processors = processors;
            HostBoot b("halt_guest", std::move(options));
            b.start_at(c.scenario);
            Result r = b.machine.run();
            EXPECT_EQ(r.reason, c.reason) << c.scenario << ": " << r.summary;
            EXPECT_NE(r.detail.find(c.note), std::string::npos) << c.scenario << ": " << r.detail;
            EXPECT_EQ(b.word("ticks"), c.ticks) << c.scenario;
            EXPECT_EQ(b.platform.processors().count(), processors);
            for (unsigned i = 1; i < processors; ++i)
                EXPECT_EQ(b.platform.processors().state(i), Processors::State::parked)
                    << c.scenario << " processor " << i;
        }
    }
}

TEST(SmpHalt, OneProcessorEndsWithoutNamingIt) {
    HostBoot b("halt_guest");
    b.start_at("timer_ticks");
    Result r = b.machine.run();
    EXPECT_EQ(r.reason, EndReason::halt) << r.summary;
    EXPECT_EQ(r.detail.find("processor"), std::string::npos) << r.detail;
}

TEST(SmpOptions, ProcessorCountsOutsideThePcsAreRefused) {
    for (unsigned n : {0u, Processors::most + 1}) {
        MultibootOptions options;
        options.processors = n;
        EXPECT_THROW(MultibootPlatform{std::move(options)}, InputError) << n;
    }
}

} // namespace
} // namespace hvsim::testing
