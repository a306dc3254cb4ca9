// A PC of several processors with only the boot processor started: a halt or a jump to
// itself waits for interrupts as on one processor (the parked processors cannot run), the
// run ends once nothing can wake any of them, and the ending names the processor.
#include <gtest/gtest.h>

#include <vector>

#include "hvsim/pc/apic_bus.h"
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

// How INIT and STARTUP move an application processor: parked until INIT, then waiting for
// STARTUP, whose first one starts it; a STARTUP without INIT before it, or a second one, is
// ignored; an INIT to the boot processor resets the machine.
TEST(SmpStart, InitThenTheFirstStartupStartsAProcessor) {
    using S = Processors::State;
    struct Step {
        unsigned to;
        unsigned mode; // 5 INIT, 6 STARTUP
        bool reset;    // take_start_messages says the machine resets
        S state;       // processor 1's afterwards
    };
    const struct {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"startup without init", {{1, 6, false, S::parked}}},
        {"init", {{1, 5, false, S::wait_for_startup}}},
        {"init, startup", {{1, 5, false, S::wait_for_startup}, {1, 6, false, S::starting}}},
        {"init, startup, startup",
         {{1, 5, false, S::wait_for_startup},
          {1, 6, false, S::starting},
          {1, 6, false, S::starting}}},
        {"init to the other processor", {{2, 5, false, S::parked}}},
        {"init to the boot processor", {{0, 5, true, S::parked}}},
    };
    for (const auto &c : cases) {
        Processors cpus(3);
        for (const Step &step : c.steps) {
            LocalApic::Icr icr;
            icr.mode = step.mode;
            icr.vector = 0x08;
            icr.destination = uint8_t(step.to);
            send_ipi(cpus.apics(), 0, icr);
            EXPECT_EQ(cpus.take_start_messages(), step.reset) << c.name;
            EXPECT_EQ(cpus.state(1), step.state) << c.name;
        }
        EXPECT_EQ(cpus.state(0), S::running) << c.name;
    }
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
