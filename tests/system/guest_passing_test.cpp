// The main road: the image as a guest of a hypervisor that gets paging right. The log, the
// verdict, every hypercall with its arguments, the page fault that ends the test, and the
// state the test leaves in guest memory.
#include <gtest/gtest.h>

#include "support_guest.h"
#include "support_image.h"

namespace {

using namespace pagepoke_test;

class GuestPassing : public testing::Test {
  protected:
    // One run serves every check of this suite: the run is deterministic.
    static void SetUpTestSuite() {
        run_ = new GuestRun(boot_guest(guest_config()));
        run_->finish();
    }
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
    }
    static GuestRun *run_;
    const hvsim::Result &result() { return run_->finish(); }
};
GuestRun *GuestPassing::run_ = nullptr;

TEST_F(GuestPassing, LogsTheEightLinesAndExitsWithOne) {
    EXPECT_EQ(result().log, passing_log()) << describe(result());
    EXPECT_EQ(result().reason, hvsim::EndReason::guest_exit) << describe(result());
    EXPECT_EQ(result().exit_status, 1);
}

TEST_F(GuestPassing, HypercallsInOrder) {
    // Directory, three gates, 1024 invalidations, hv_iret, and the exit from the handler.
    const auto &calls = run_->hv->hypercalls();
    ASSERT_EQ(calls.size(), 1u + 3u + window_pages + 1u + 1u);
    EXPECT_EQ(calls[0].op, op_set_page_directory);
    for (size_t i = 1; i <= 3; ++i)
        EXPECT_EQ(calls[i].op, op_set_idt_entry) << "call " << i;
    for (size_t i = 4; i < 4 + window_pages; ++i)
        EXPECT_EQ(calls[i].op, op_invalidate_page) << "call " << i;
    EXPECT_EQ(calls[4 + window_pages].op, op_iret);
    EXPECT_EQ(calls.back().op, op_exit);
    ASSERT_EQ(calls.back().args.size(), 1u);
    EXPECT_EQ(int32_t(calls.back().args[0]), 1);

    // Between the log lines: each call comes after the line that announces its step (the
    // guest's only simulator operations are its log lines).
    auto lines_before = [&](size_t i) { return calls[i].sim_ops_before; };
    EXPECT_EQ(lines_before(0), 3u) << "the directory after \"Setting up page directory\"";
    for (size_t i = 1; i <= 3; ++i)
        EXPECT_EQ(lines_before(i), 4u) << "gate " << i << " after \"Setting up IDT\"";
    EXPECT_EQ(lines_before(4), 5u) << "the invalidations after the write pass";
    EXPECT_EQ(lines_before(3 + window_pages), 5u) << "and before the read pass";
    EXPECT_EQ(lines_before(4 + window_pages), 6u) << "hv_iret after the read pass";
    EXPECT_EQ(lines_before(calls.size() - 1), 8u) << "the exit after \"Pagepoke passed\"";
}

TEST_F(GuestPassing, InvalidatesEveryWindowPageInAscendingOrder) {
    const std::vector<hvsim::Hypercall> calls = run_->calls(op_invalidate_page);
    ASSERT_EQ(calls.size(), window_pages);
    for (uint32_t k = 0; k < window_pages; ++k) {
        ASSERT_EQ(calls[k].args.size(), 1u);
        EXPECT_EQ(calls[k].args[0], window_base + k * 4096) << "invalidation " << k;
    }
    EXPECT_EQ(calls.back().args[0], 0x66BFF000u);
}

TEST_F(GuestPassing, RegistersThreeGatesInOrder) {
    const std::vector<hvsim::Hypercall> calls = run_->calls(op_set_idt_entry);
    const uint32_t fault = symbol("pagepoke_fault_handler"), tick = symbol("pagepoke_tick_handler");
    const std::vector<std::vector<uint32_t>> expected = {
        {14, fault, 1}, {0x20, tick, 1}, {0x21, tick, 1}};
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].args, expected[i]) << "registration " << i;
}

TEST_F(GuestPassing, IretEntersTheReadPassWithoutInterrupts) {
    const std::vector<hvsim::Hypercall> calls = run_->calls(op_iret);
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<uint32_t> &a = calls[0].args;
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[0], symbol("pagepoke_read_test"));
    EXPECT_EQ(a[1] & 0x200u, 0u) << "IF must be clear";
    EXPECT_NE(a[1] & 0x2u, 0u) << "EFLAGS as read, bit 1 always set";
    EXPECT_EQ(a[2], symbol("test_user_stack") + 4096);
    EXPECT_EQ(a[3], symbol("test_trap_stack") + 4096);
    EXPECT_EQ(a[3], a[2] + 4096) << "the trap stack lies directly above the user stack";
    EXPECT_EQ(a[4], 0u);
    EXPECT_FALSE(calls[0].result) << "the call does not return";
}

TEST_F(GuestPassing, EndsInOnePageFaultAtTheFirstProbeOfTheUserPass) {
    const auto &events = run_->hv->delivered();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].vector, 14u);
    EXPECT_EQ(events[0].cr2, window_base + probe_offset);
    EXPECT_TRUE(events[0].from_user);
    EXPECT_EQ(events[0].handler, symbol("pagepoke_fault_handler"));
    ASSERT_TRUE(events[0].error_code);
    EXPECT_EQ(*events[0].error_code & 0x7u, 0x5u) << "present, read, user";
    EXPECT_EQ(run_->symbol32("test_entries"), 3u);
    EXPECT_EQ(run_->symbol32("tests_completed"), 2u);
}

TEST_F(GuestPassing, PageTablesAsTheTestLeavesThem) {
    const std::vector<hvsim::Hypercall> calls = run_->calls(op_set_page_directory);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].args.size(), 2u);
    const uint32_t dir = calls[0].args[0];
    EXPECT_EQ(dir % 4096, 0u);
    EXPECT_EQ(calls[0].args[1], 0u);

    // The processor may have set accessed and dirty bits; the rest is the test's.
    auto frame = [](uint32_t e) { return e & ~0xFFFu; };
    auto flags = [](uint32_t e) { return e & ~0x60u & 0xFFFu; };
    for (uint32_t i = 0; i < 1024; ++i) {
        const uint32_t pde = run_->phys32(dir + i * 4);
        if (i < 4)
            EXPECT_EQ(flags(pde), 7u) << "directory entry " << i;
        else if (i == (window_base >> 22))
            EXPECT_EQ(flags(pde), 3u) << "the window's directory entry";
        else
            EXPECT_EQ(pde, 0u) << "directory entry " << i;
    }
    for (uint32_t t = 0; t < 4; ++t) {
        const uint32_t table = frame(run_->phys32(dir + t * 4));
        for (uint32_t i = 0; i < 1024; ++i) {
            const uint32_t pte = run_->phys32(table + i * 4);
            ASSERT_EQ(frame(pte), (t * 1024 + i) * 4096) << "low page " << t * 1024 + i;
            ASSERT_EQ(flags(pte), 7u) << "low page " << t * 1024 + i;
        }
    }
    // Reversed: window page k names the frame that page 1023 - k named at first.
    const uint32_t window = frame(run_->phys32(dir + (window_base >> 22) * 4));

    // Taken from the pool in the order directory, low tables (one block of four
    // consecutive tables), window table; each on a page boundary.
    const uint32_t low = frame(run_->phys32(dir));
    for (uint32_t t = 1; t < 4; ++t)
        EXPECT_EQ(frame(run_->phys32(dir + t * 4)), low + t * 4096) << "low table " << t;
    EXPECT_LT(dir, low);
    EXPECT_LT(low + 3 * 4096, window);
    for (uint32_t k = 0; k < window_pages; ++k) {
        const uint32_t pte = run_->phys32(window + k * 4);
        ASSERT_EQ(frame(pte), window_frames + (1023 - k) * 4096) << "window page " << k;
        ASSERT_EQ(flags(pte), 3u) << "window page " << k;
    }
}

TEST_F(GuestPassing, WritePassStoredOneMarkerPerFrame) {
    // Frame j got the marker j, at the unaligned probe offset and nowhere around it.
    for (uint32_t j = 0; j < window_pages; ++j) {
        const uint32_t probe = window_frames + j * 4096 + probe_offset;
        ASSERT_EQ(run_->phys32(probe), j) << "frame " << j;
        uint8_t around[2] = {0xFF, 0xFF};
        ASSERT_TRUE(run_->machine->read_phys(probe - 1, &around[0], 1));
        ASSERT_TRUE(run_->machine->read_phys(probe + 4, &around[1], 1));
        ASSERT_EQ(around[0], 0) << "frame " << j;
        ASSERT_EQ(around[1], 0) << "frame " << j;
    }
}

} // namespace
