// The simulator operation wrappers: each one's operation code and argument registers.
#include <gtest/gtest.h>

#include "support/kernel.h"

namespace {

// Gives a string's address as the 32-bit value an operation argument holds. The double casts that
// value back to a pointer to copy the text, so the address has to fit in 32 bits.
uint32_t word(const char *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

TEST(SimCalls, EachWrapperPassesItsOperationAndArguments) {
    const char *name = "kernel";
    const char *line = "a line";
    host::set_sim_result(0x77);
    EXPECT_EQ(sim_op0(), 0x77u);
    EXPECT_EQ(sim_op1(), 0x77u);
    sim_log_line(line);
    sim_op3();
    sim_op4();
    sim_op5(0x11, 0x22);
    sim_op6(0x33);
    sim_op7(0x44, 0x55);
    sim_report_kernel_name(name);
    sim_report_kernel_name(nullptr);

    const uint32_t b = SIM_CALL_BASE;
    using host::SimCall;
    // The whole list is compared, so an extra, missing or reordered call fails too. Arguments a
    // wrapper does not take are expected as 0, and the null name still makes a call, with no text.
    EXPECT_EQ(host::sim_calls(), (std::vector<SimCall>{{b + 0, 0, 0, {}},
                                                       {b + 1, 0, 0, {}},
                                                       {b + 2, word(line), 0, "a line"},
                                                       {b + 3, 0, 0, {}},
                                                       {b + 4, 0, 0, {}},
                                                       {b + 5, 0x11, 0x22, {}},
                                                       {b + 6, 0x33, 0, {}},
                                                       {b + 7, 0x44, 0x55, {}},
                                                       {b + 8, word(name), 0, "kernel"},
                                                       {b + 8, 0, 0, {}}}));
    // The list above is relative to the base and would follow a changed constant; this pins the
    // value itself.
    EXPECT_EQ(SIM_CALL_BASE, 0x0B2F0000u);
}

} // namespace
