// The two passes' own checks, made to fail on the passing road: the machine stops as a
// pass starts, the guest's window is tampered with the way a broken hypervisor would leave
// it, and the pass must stop at the first page that differs, with one message and -11.
#include <gtest/gtest.h>

#include <functional>

#include "support_guest.h"
#include "support_image.h"

namespace {

using namespace pagepoke_test;

// The guest's window table, found through the directory it handed over.
uint32_t window_table(GuestRun &run) {
    const std::vector<hvsim::Hypercall> calls = run.calls(op_set_page_directory);
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty() || calls[0].args.empty())
        return 0;
    return run.phys32(calls[0].args[0] + (window_base >> 22) * 4) & ~0xFFFu;
}

void set_phys32(GuestRun &run, uint32_t paddr, uint32_t value) {
    ASSERT_TRUE(run.machine->write_phys(paddr, &value, sizeof value));
}

struct TamperCase {
    const char *name;
    const char *pass; // the routine at whose start the window is tampered with
    std::function<void(GuestRun &)> tamper;
    std::string line;    // the one mismatch line
    size_t lines_before; // passing-log lines before it
    uint32_t entries, completed;
};

void PrintTo(const TamperCase &c, std::ostream *os) {
    *os << c.name;
}

const TamperCase tamper_cases[] = {
    // Pages 5 and 6 share a frame: page 6's marker overwrites page 5's.
    {"write_pass_pages_sharing_a_frame", "pagepoke_write_test",
     [](GuestRun &run) {
         const uint32_t table = window_table(run);
         set_phys32(run, table + 6 * 4, run.phys32(table + 5 * 4));
     },
     "Value written to page 66805000 did not appear (5 != 6)", 4, 1, 0},
    // Page 7 names the frame behind page 8, which holds 1015.
    {"read_pass_page_naming_the_wrong_frame", "pagepoke_read_test",
     [](GuestRun &run) {
         const uint32_t table = window_table(run);
         set_phys32(run, table + 7 * 4, run.phys32(table + 8 * 4));
     },
     "Value written to page 66807000 did not appear (1016 != 1015)", 5, 2, 1},
    // The marker behind page 7 reads all ones: printed as a signed number.
    {"read_pass_marker_printed_signed", "pagepoke_read_test",
     [](GuestRun &run) {
         const uint32_t frame = run.phys32(window_table(run) + 7 * 4) & ~0xFFFu;
         set_phys32(run, frame + probe_offset, 0xFFFFFFFFu);
     },
     "Value written to page 66807000 did not appear (1016 != -1)", 5, 2, 1},
};

class PassChecks : public testing::TestWithParam<TamperCase> {};

TEST_P(PassChecks, StopAtTheFirstDifferingPage) {
    const TamperCase &c = GetParam();
    GuestRun run = boot_guest(guest_config());
    ASSERT_TRUE(run.run_to(c.pass));
    c.tamper(run);

    const hvsim::Result &r = run.finish();
    std::vector<std::string> expected(passing_log().begin(),
                                      passing_log().begin() + c.lines_before);
    expected.push_back(c.line);
    EXPECT_EQ(r.log, expected) << describe(r);
    EXPECT_EQ(r.exit_status, -11) << describe(r);
    EXPECT_EQ(run.symbol32("test_entries"), c.entries);
    EXPECT_EQ(run.symbol32("tests_completed"), c.completed);
}

INSTANTIATE_TEST_SUITE_P(Tampered, PassChecks, testing::ValuesIn(tamper_cases),
                         [](const testing::TestParamInfo<TamperCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
