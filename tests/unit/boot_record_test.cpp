// The boot-mode record's three queries, over the words that start-up writes directly.
#include "lmm_test_support.h"

namespace {

struct Record {
    int32_t frames;
    uint32_t guest;
    vm_offset_t maxvaddr;
};

void set(const Record &r) {
    n_phys_frames = r.frames;
    boot_guest_flag = r.guest;
    boot_guest_maxvaddr = r.maxvaddr;
}

// The words are process-wide: each test puts back what it found.
class BootRecord : public testing::Test {
  protected:
    void SetUp() override { saved = {n_phys_frames, boot_guest_flag, boot_guest_maxvaddr}; }
    void TearDown() override { set(saved); }
    Record saved;
};

TEST_F(BootRecord, GuestModeAnswersEveryQuery) {
    const Record cases[] = {
        {4097, 1, 0xBFFFFFFF},
        {0x7FFFFFFF, 1, 0},
        {-1, 1, 0xFFFFFFFF},
    };
    for (const Record &r : cases) {
        set(r);
        EXPECT_EQ(hv_in_guest_mode(), 1);
        EXPECT_EQ(hv_maxvaddr(), r.maxvaddr);
        EXPECT_EQ(phys_frame_count(), r.frames) << "read back as a signed count";
    }
    EXPECT_TRUE(host::log_lines().empty());
}

TEST_F(BootRecord, HostModeRefusesTheHighestGuestAddress) {
    const Record cases[] = {
        {0, 0, 0},             // as loaded, before start-up has written anything
        {8192, 0, 0},          // after a loader boot
        {8192, 0, 0xBFFFFFFF}, // a stale address does not make it a guest boot
    };
    for (const Record &r : cases) {
        set(r);
        EXPECT_EQ(hv_in_guest_mode(), 0);
        EXPECT_EQ(phys_frame_count(), r.frames);
        EXPECT_TRUE(
            lmmtest::stops_with_panic([] { hv_maxvaddr(); }, "hv_maxvaddr() called in host mode"));
    }
}

} // namespace
