// The bug matrix on the real image: every row as expected exits 0; an expectation made wrong
// on purpose (HVSIM_MATRIX_EXPECT) fails exactly its row, in the table, TAP and JUnit.
#include <gmock/gmock.h>

#include <fstream>
#include <iterator>

#include "hvsim/hypervisor/hypervisor.h"
#include "support_program.h"

namespace {

using pagepoke_test::lines_of;
using pagepoke_test::run_hvsim;

// Runs hvsim's matrix command as a separate process and checks its exit status and printed rows
// against a list of names built from the linked bug table. Output goes through lines_of and, for
// the table form, through table_rows, which reduces each row to its name and verdict so that tests
// can compare by index. Wrong expectations are injected through an environment assignment passed
// to run_hvsim. Across the tests the exit status is 0 when the rows agree, 1 when one differs and
// 2 when the arguments or the override are refused.
const std::string image = PAGEPOKE_IMAGE_PATH;

// Every row's first column: the passing run, then each injected bug.
std::vector<std::string> row_names() {
    // The passing run has no entry in the bug table, so it is put in by hand. It must come first,
    // because the tests match names to printed rows by index.
    std::vector<std::string> names = {"none"};
    for (const hvsim::HvBugInfo &b : hvsim::hv_bug_table())
        names.emplace_back(b.name);
    return names;
}

struct Row {
    std::string bug, ok;
};

// The table's rows (header and count line left out): first and fifth column.
std::vector<Row> table_rows(const std::string &out) {
    // Columns are cut at runs of two or more spaces, so the single space inside "status -20" stays
    // within its cell. A row reading "skip-invlpg", "status -20", "status -20", "ok", "not ok 74 -
    // ..." gives "ok" at index 3.
    std::vector<std::string> lines = lines_of(out);
    std::vector<Row> rows;
    // Written as i + 1 < size so that empty output gives no rows; size() - 1 would wrap around on
    // an unsigned zero.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string &l = lines[i];
        std::vector<std::string> cols;
        for (size_t at = 0; at < l.size();) {
            const size_t end = l.find("  ", at);
            // In the last column end is npos; the huge length is clamped by substr to the rest of
            // the line.
            cols.push_back(l.substr(at, end - at));
            if (end == std::string::npos)
                break;
            at = l.find_first_not_of(' ', end);
        }
        // A row with too few columns gets an empty verdict, which fails the caller's comparison
        // instead of throwing here.
        rows.push_back({cols.at(0), cols.size() > 3 ? cols[3] : ""});
    }
    return rows;
}

TEST(ProgramMatrix, EveryRowAsExpected) {
    const auto p = run_hvsim("matrix " + image);
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    const std::vector<Row> rows = table_rows(p.out);
    // Must be fatal: the loop below indexes row_names() by the printed row.
    ASSERT_EQ(rows.size(), row_names().size()) << p.out;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].bug, row_names()[i]);
        EXPECT_EQ(rows[i].ok, "ok") << rows[i].bug;
    }
    // The 14 is a literal here and in the TAP and JUnit checks, while row_names() follows the
    // table. A bug added to the table needs these literals changed too.
    EXPECT_EQ(lines_of(p.out).back(), "14 of 14 rows as expected");
    EXPECT_THAT(p.out,
                testing::HasSubstr("stale-tlb                status -11             status -11"));
    EXPECT_THAT(p.out, testing::HasSubstr("Value written to page 66800000 did not appear"));
}

// The suite's matrix: every bug of the table caught by a named failing check (shifted
// frames aside, which never pass), and the passing run with none.
TEST(ProgramMatrix, TheSuiteCatchesEveryBugByANamedCheck) {
    const auto p = run_hvsim("matrix " PAGEPOKE_SUITE_IMAGE_PATH);
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    const std::vector<std::string> lines = lines_of(p.out);
    // The two extra lines are the header and the closing count, which is why row i is found at
    // lines[1 + i].
    ASSERT_EQ(lines.size(), row_names().size() + 2) << p.out;
    EXPECT_THAT(lines[0], testing::EndsWith("caught by"));
    const std::vector<Row> rows = table_rows(p.out);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].bug, row_names()[i]);
        EXPECT_EQ(rows[i].ok, "ok") << rows[i].bug;
        // Matches the verdict and the start of the next column together, spacing included, so a
        // change of column layout breaks this search.
        const bool caught = lines[1 + i].find("  ok    not ok ") != std::string::npos;
        EXPECT_EQ(caught, rows[i].bug != "none" && rows[i].bug != "shifted-frames") << lines[1 + i];
    }
    EXPECT_THAT(p.out, testing::HasSubstr("skip-invlpg              status -20             "
                                          "status -20                      ok    not ok 74 - "
                                          "invalidation: a remapped page shows its new frame"));
}

// One expectation made wrong on purpose: that row, and only that row, fails.
TEST(ProgramMatrix, AWrongExpectationFailsItsRowAndTheExitStatus) {
    const struct {
        std::string expect, row;
    } cases[] = {{"stale-tlb=-12", "stale-tlb"},
                 {"none=-13", "none"},
                 {"shifted-frames=1", "shifted-frames"}};
    for (const auto &c : cases) {
        const auto p = run_hvsim("matrix " + image, "HVSIM_MATRIX_EXPECT=" + c.expect);
        EXPECT_EQ(p.status, 1) << c.expect << ": " << p.out << p.err;
        for (const Row &r : table_rows(p.out))
            EXPECT_EQ(r.ok, r.bug == c.row ? "FAIL" : "ok") << c.expect << ": " << r.bug;
        // Also guards the loop above, which would pass on an empty table.
        EXPECT_EQ(lines_of(p.out).back(), "13 of 14 rows as expected") << c.expect;
    }
}

TEST(ProgramMatrix, TapAndJunitWithTheFlagForm) {
    const std::string junit = pagepoke_test::scratch_path("hvsim_matrix.xml");
    const auto p = run_hvsim("--matrix " + image + " --tap --junit " + junit,
                             "HVSIM_MATRIX_EXPECT=iret-returns=-10");
    EXPECT_EQ(p.status, 1) << p.err;
    const std::vector<std::string> lines = lines_of(p.out);
    // TAP output has two lines before the rows, version and plan, and no count line after them.
    ASSERT_EQ(lines.size(), 2 + row_names().size()) << p.out;
    EXPECT_EQ(lines[0], "TAP version 13");
    EXPECT_EQ(lines[1], "1..14");
    for (size_t i = 0; i < row_names().size(); ++i) {
        const bool bad = row_names()[i] == "iret-returns";
        // rfind with position 0 tests for a prefix. For index 3 it is "not ok 4 - iret-returns: ".
        EXPECT_EQ(lines[2 + i].rfind((bad ? "not ok " : "ok ") + std::to_string(i + 1) + " - " +
                                         row_names()[i] + ": ",
                                     0),
                  0u)
            << lines[2 + i];
    }
    // Index 5 is row index 3 after the two leading lines, so this depends on the place of
    // iret-returns in the bug table.
    EXPECT_THAT(lines[5], testing::HasSubstr("expected status -10, observed status -12"));
    std::ifstream in(junit);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(xml, testing::HasSubstr("<testsuite name=\"hvsim matrix\" tests=\"14\" "
                                        "failures=\"1\">"));
    EXPECT_THAT(xml, testing::HasSubstr("<testcase classname=\"hvsim.matrix\" "
                                        "name=\"iret-returns\">\n    <failure message="));
    EXPECT_THAT(xml, testing::HasSubstr("<testcase classname=\"hvsim.matrix\" name=\"none\"/>"));
    std::remove(junit.c_str());
}

TEST(ProgramMatrix, UsageErrors) {
    // The last two cases separate an unknown row name from a known row whose status is not a
    // number; both messages quote the whole pair.
    const struct {
        std::string args, env, message;
    } cases[] = {
        {"matrix", "", "IMAGE is required"},
        {"matrix /nonexistent", "", "cannot open"},
        {"matrix " + image, "HVSIM_MATRIX_EXPECT=no-such-row=1", "\"no-such-row=1\" is not"},
        {"matrix " + image, "HVSIM_MATRIX_EXPECT=stale-tlb=x", "\"stale-tlb=x\" is not"},
    };
    for (const auto &c : cases) {
        const auto p = run_hvsim(c.args, c.env);
        EXPECT_EQ(p.status, 2) << c.args;
        EXPECT_THAT(p.err, testing::HasSubstr(c.message)) << c.args;
    }
}

} // namespace
