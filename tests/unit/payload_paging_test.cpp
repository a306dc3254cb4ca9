// The page-table entry encoder of the paging test: what it keeps, what it drops, and the
// indices of the addresses the test maps.
#include <gtest/gtest.h>

#include "support/kernel.h"
#include "x86/paging.h"

namespace {

TEST(PagingEntries, EncodeDecodeRoundTrip) {
    for (uint32_t frame : {0x0u, 0x1000u, 0x00FFF000u, 0x01000000u, 0x013FF000u, 0xFFFFF000u})
        for (uint32_t flags : {PTE_USER_RW, PTE_SUPERVISOR_RW, 0u, 0xFFFu}) {
            const pte_t e = pte_encode(frame, flags);
            EXPECT_EQ(pte_frame(e), frame) << std::hex << frame << " " << flags;
            EXPECT_EQ(pte_flags(e), flags) << std::hex << frame << " " << flags;
        }
}

TEST(PagingEntries, OffsetBitsOfTheFrameAndHighFlagBitsAreDropped) {
    EXPECT_EQ(pte_encode(0x01000FFFu, PTE_SUPERVISOR_RW), 0x01000003u);
    EXPECT_EQ(pte_encode(0x2000u, 0x1007u), 0x2007u);
}

TEST(PagingEntries, IndicesOfTheWindow) {
    EXPECT_EQ(paging_directory_index(TEST_WINDOW_BASE), 0x19Au);
    EXPECT_EQ(paging_directory_index(TEST_WINDOW_BASE + 1023 * PAGE_SIZE), 0x19Au);
    EXPECT_EQ(paging_table_index(TEST_WINDOW_BASE), 0u);
    EXPECT_EQ(paging_table_index(TEST_WINDOW_BASE + 1023 * PAGE_SIZE + 0x9F1), 1023u);
    EXPECT_EQ(paging_directory_index(USER_MEM_START - 1), 3u) << "the low 16 MiB: entries 0-3";
}

} // namespace
