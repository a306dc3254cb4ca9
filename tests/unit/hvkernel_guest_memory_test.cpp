// hvkernel's guest block, cleared a frame at a time on first use (hvkernel/guest_memory.h):
// what is cleared, what is not, and that a frame is cleared only once. On the host the
// string store is a plain double (support/doubles.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "guest_memory.h"

namespace {

// Whether every byte of frame f is `value`.
bool frame_is(const std::vector<uint8_t> &block, uint32_t f, uint8_t value) {
    return std::all_of(block.begin() + f * 4096, block.begin() + (f + 1) * 4096,
                       [&](uint8_t b) { return b == value; });
}

TEST(HvkernelGuestMemory, EachFrameIsClearedAtItsFirstUseOnly) {
    std::vector<uint8_t> block(8 * 4096 + 100, 0xEE); // what memory held before
    guest_memory_init(block.data(), uint32_t(block.size()));
    EXPECT_TRUE(frame_is(block, 0, 0xEE)) << "nothing is cleared at start";

    guest_memory_prepare_frame(0x1FF0); // one byte range inside frame 1
    EXPECT_TRUE(frame_is(block, 0, 0xEE));
    EXPECT_TRUE(frame_is(block, 1, 0));
    EXPECT_TRUE(frame_is(block, 2, 0xEE));

    // A range over three frames clears each of them, whole.
    guest_memory_prepare(0x2FFF, 0x1002);
    EXPECT_TRUE(frame_is(block, 2, 0) && frame_is(block, 3, 0) && frame_is(block, 4, 0));
    EXPECT_TRUE(frame_is(block, 5, 0xEE));

    // What the guest or the loader wrote stays: a frame is cleared once.
    block[0x1234] = 0x5A;
    guest_memory_prepare(0x1000, 4096);
    guest_memory_prepare_frame(0x1234);
    EXPECT_EQ(block[0x1234], 0x5A);

    // The last, partial frame is cleared up to the block's end and not beyond; a range past
    // the end is cut there, and one that starts there is nothing.
    std::vector<uint8_t> tail(4096 + 100 + 16, 0xEE);
    guest_memory_init(tail.data(), 4096 + 100);
    guest_memory_prepare(4096, 0x10000);
    EXPECT_TRUE(
        std::all_of(tail.begin() + 4096, tail.begin() + 4196, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(tail.begin() + 4196, tail.end(), [](uint8_t b) { return b == 0xEE; }));
    guest_memory_prepare(4096 + 100, 4096);
    guest_memory_prepare(0, 0);
    EXPECT_TRUE(frame_is(tail, 0, 0xEE));
}

} // namespace
