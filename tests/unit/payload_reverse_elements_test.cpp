// reverse_elements: the in-place reversal that remaps the paging test's window.
#include <gtest/gtest.h>

#include "support/kernel.h"

namespace {

struct ReverseCase {
    const char *name;
    std::vector<uint8_t> before;
    uint32_t element_size, count;
    std::vector<uint8_t> after;
};

void PrintTo(const ReverseCase &c, std::ostream *os) {
    *os << c.name;
}

// Every array carries two guard bytes past the elements the call covers: they must stay.
const ReverseCase reverse_cases[] = {
    {"two_words", {1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE}, 4, 2, {5, 6, 7, 8, 1, 2, 3, 4, 0xEE, 0xEE}},
    {"odd_count_keeps_the_middle", {1, 2, 3, 4, 5, 0xEE, 0xEE}, 1, 5, {5, 4, 3, 2, 1, 0xEE, 0xEE}},
    {"three_byte_elements",
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 0xEE},
     3,
     3,
     {7, 8, 9, 4, 5, 6, 1, 2, 3, 0xEE, 0xEE}},
    {"one_element", {1, 2, 3, 4, 0xEE, 0xEE}, 4, 1, {1, 2, 3, 4, 0xEE, 0xEE}},
    {"element_size_zero", {1, 2, 3, 4, 0xEE, 0xEE}, 0, 4, {1, 2, 3, 4, 0xEE, 0xEE}},
    // No elements: nothing is touched (the top offset would otherwise wrap around).
    {"no_elements", {1, 2, 3, 4, 0xEE, 0xEE}, 4, 0, {1, 2, 3, 4, 0xEE, 0xEE}},
};

class ReverseElements : public testing::TestWithParam<ReverseCase> {};

TEST_P(ReverseElements, ReversesInPlace) {
    const ReverseCase &c = GetParam();
    std::vector<uint8_t> bytes = c.before;
    reverse_elements(bytes.data(), c.element_size, c.count);
    EXPECT_EQ(bytes, c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReverseElements, testing::ValuesIn(reverse_cases),
                         [](const testing::TestParamInfo<ReverseCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(ReverseElements, WindowTableOf1024Entries) {
    // As the paging test uses it: entry k ends up holding what entry 1023 - k held.
    std::vector<uint32_t> table(1024);
    for (uint32_t k = 0; k < table.size(); ++k)
        table[k] = 0x01000003u + k * 4096;
    reverse_elements(table.data(), 4, 1024);
    for (uint32_t k = 0; k < table.size(); ++k)
        ASSERT_EQ(table[k], 0x01000003u + (1023 - k) * 4096) << "entry " << k;
}

} // namespace
