// Simulator calls through the marker instruction: log texts and their limits, the kernel
// name, plain operations, and 87 DB that is not an instruction start.
#include <gtest/gtest.h>

#include "tests/hvsim/host_boot.h"

namespace hvsim::testing {
namespace {

// A hit is a substring of one line, so callers can look for the telling part of a diagnostic
// without fixing its full wording or its place in the list.
bool contains(const std::vector<std::string> &lines, const std::string &part) {
    for (const std::string &l : lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

TEST(MachineMarkers, OperationsLogTextsAndKernelName) {
    HostBoot b("basic_guest");
    b.start_at("markers");
    // Stopping here catches the null name before the later call replaces it; the final result
    // shows only "kernel-name".
    ASSERT_TRUE(b.machine.run_until("null_name_done"));
    Result mid = b.machine.result();
    // The name is an optional inside an optional: the outer one tells whether the guest reported a
    // name, the inner one is empty when it reported null.
    ASSERT_TRUE(mid.kernel_name.has_value()) << "reported";
    EXPECT_EQ(*mid.kernel_name, std::nullopt) << "a null name is recorded as null";

    Result r = b.machine.run();
    EXPECT_EQ(r.reason, EndReason::spin);
    EXPECT_EQ(r.spin_address, b.sym("markers_done"));
    ASSERT_EQ(r.log.size(), 2u);
    EXPECT_EQ(r.log[0], "hello, machine");
    EXPECT_EQ(r.log[1], std::string(4095, 'a')) << "4095 characters and the zero fit the bound";
    EXPECT_EQ(r.kernel_name, "kernel-name");

    std::vector<uint32_t> ops;
    for (const SimOp &op : r.sim_ops)
        ops.push_back(op.op);
    // Four calls of operation 2 give two log texts and two diagnostics, and the unknown operation
    // 9 is recorded as well as diagnosed.
    EXPECT_EQ(ops, (std::vector<uint32_t>{2, 2, 2, 2, 8, 8, 0, 9}))
        << "87 DB inside MOV EAX, imm32 must not count as a call";
    // Index 6 is the operation 0 call in the list above.
    EXPECT_EQ(r.sim_ops[6].ecx, 5u);
    EXPECT_EQ(r.sim_ops[6].edx, 6u);

    EXPECT_EQ(b.word("after_log_eax"), 0x11111111u) << "operation 2 leaves EAX alone";
    EXPECT_EQ(b.word("op0_eax"), 0u) << "operation 0 returns 0 in EAX";

    ASSERT_EQ(r.diagnostics.size(), 3u);
    EXPECT_TRUE(contains(r.diagnostics, "no terminating zero within 4096 bytes"));
    EXPECT_TRUE(contains(r.diagnostics, "unreadable at 0xfffffff0"));
    EXPECT_TRUE(contains(r.diagnostics, "unknown simulator operation 9"));
}

} // namespace
} // namespace hvsim::testing
