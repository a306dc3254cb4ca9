// The PC's reset requests end a host boot at once, as a reset of the machine (QEMU resets
// on each of them; the run's ending is the triple fault's, the other way a PC resets).
#include <gtest/gtest.h>

#include "host_boot.h"

namespace hvsim {
namespace {

using testing::HostBoot;

TEST(PcReset, EachResetPortEndsTheRun) {
    struct Case {
        const char *label, *detail;
    } cases[] = {
        {"reset_cf9", "the kernel reset the machine through port 0xcf9 (value 0x06)"},
        {"reset_92", "the kernel reset the machine through port 0x92 (value 0x03)"},
        {"reset_64", "the kernel reset the machine through port 0x64 (value 0xfe)"},
    };
    for (const Case &c : cases) {
        HostBoot boot("reset_guest");
        boot.start_at(c.label);
        Result r = boot.machine.run();
        EXPECT_EQ(r.reason, EndReason::triple_fault) << c.label << ": " << r.summary;
        EXPECT_EQ(r.detail, c.detail) << c.label;
    }
}

TEST(PcReset, TheResetKindAloneDoesNotReset) {
    HostBoot boot("reset_guest");
    boot.start_at("kind_only");
    Result r = boot.machine.run();
    EXPECT_EQ(r.reason, EndReason::spin) << r.summary;
    EXPECT_EQ(r.registers.ebx, 0x02u) << "the kind reads back";
}

} // namespace
} // namespace hvsim
