/*
 * Boots one image once without a bug and once per injected hypervisor bug, each in its own
 * process, and compares every outcome with a table of expectations. matrix_main drives it: it
 * decides whether the image is the suite, matrix_rows turns the matching table into rows,
 * run_matrix forks one child per row and fills in what it observed, and row_ok judges the row. The
 * rows then go out as a table or as TAP, and also as JUnit XML on request. Child and parent share
 * only a pipe, which carries one JSON object per row.
 */
#include "hvsim/program/matrix.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>

#include "hvsim/hypervisor/hypervisor.h"
#include "hvsim/result/test_cases.h"
#include "kernel/hv/hv_bugs.h"
#include "kernel/payload/status.h"
#include "suite/status.h"

namespace hvsim {

namespace {

// One line of the expectation tables, which matrix_rows copies into a MatrixRow.
struct Expectation {
    std::optional<HvBug> bug; // nullopt: the run without a bug
    // nullopt means that no particular status is demanded, as for shifted_frames; row_ok then has
    // a looser rule.
    std::optional<int32_t> status;
    // The suite: the check that must fail (its text after "not ok N - "); empty: none may.
    std::string_view caught_by = {};
};

// What the plain image reports under each bug, in the bug table's order. Shifted frames make
// it run code from the wrong frames, so how that run ends is an accident of the image's
// layout: only a pass is wrong. The last six bugs are the suite's: the plain image has no
// check that sees them and passes.
constexpr Expectation plain_expectations[] = {
    {std::nullopt, PAGEPOKE_STATUS_PASS},
    {HvBug::stale_tlb, PAGEPOKE_STATUS_PROBE_MISSING},
    {HvBug::no_user_check, PAGEPOKE_STATUS_USER_READ},
    {HvBug::iret_returns, PAGEPOKE_STATUS_IRET_RETURNED},
    {HvBug::spurious_tick, PAGEPOKE_STATUS_TICK},
    {HvBug::ignore_directory, PAGEPOKE_STATUS_EARLY_FAULT},
    {HvBug::shifted_frames, std::nullopt},
    {HvBug::early_fault, PAGEPOKE_STATUS_EARLY_FAULT},
    {HvBug::skip_invlpg, PAGEPOKE_STATUS_PASS},
    {HvBug::no_accessed_dirty, PAGEPOKE_STATUS_PASS},
    {HvBug::read_only_writable, PAGEPOKE_STATUS_PASS},
    {HvBug::ignore_directory_rights, PAGEPOKE_STATUS_PASS},
    {HvBug::wrong_cr2, PAGEPOKE_STATUS_PASS},
    {HvBug::no_directory_flush, PAGEPOKE_STATUS_PASS},
};

// The suite under each bug: its status and one check that names the bug by failing. Under
// ignore-directory the first check fails and the next access through the frame view, made
// outside any check, ends the run.
constexpr Expectation suite_expectations[] = {
    {std::nullopt, SUITE_STATUS_PASS},
    {HvBug::stale_tlb, SUITE_STATUS_CHECK_FAILED,
     "invalidation: a remapped page shows its new frame at once"},
    {HvBug::no_user_check, SUITE_STATUS_CHECK_FAILED,
     "rights: directory supervisor writable, table supervisor writable: user read"},
    {HvBug::iret_returns, SUITE_STATUS_CHECK_FAILED,
     "rights: directory user writable, table user writable: user read"},
    {HvBug::spurious_tick, SUITE_STATUS_CHECK_FAILED,
     "no interrupt reaches the guest while its interrupt flag is clear"},
    {HvBug::ignore_directory, SUITE_STATUS_STRAY_FAULT,
     "the directory handed over is in force (the frame view reads)"},
    {HvBug::shifted_frames, std::nullopt},
    {HvBug::early_fault, SUITE_STATUS_CHECK_FAILED,
     "invalidation: a remapped page shows its new frame at once"},
    {HvBug::skip_invlpg, SUITE_STATUS_CHECK_FAILED,
     "invalidation: a remapped page shows its new frame at once"},
    {HvBug::no_accessed_dirty, SUITE_STATUS_CHECK_FAILED,
     "accessed/dirty: a read sets accessed, not dirty, in the table entry"},
    {HvBug::read_only_writable, SUITE_STATUS_CHECK_FAILED,
     "rights: directory user writable, table user read-only: kernel write"},
    {HvBug::ignore_directory_rights, SUITE_STATUS_CHECK_FAILED,
     "rights: directory supervisor writable, table user writable: user read"},
    {HvBug::wrong_cr2, SUITE_STATUS_CHECK_FAILED,
     "rights: directory user writable, table not present: kernel read"},
    {HvBug::no_directory_flush, SUITE_STATUS_CHECK_FAILED,
     "directory switch: a second directory shows its translations at once"},
};

// Evaluated at compile time by the assertion below: a bug added to hv_bug_texts without a row in
// both tables, or a row out of order, stops the build. Row 0 is the run without a bug, so bug i is
// found in row i + 1.
constexpr bool rows_follow_bug_table(std::span<const Expectation> rows) {
    if (rows.size() != hv_bug_count + 1 || rows[0].bug.has_value())
        return false;
    for (uint32_t i = 0; i < hv_bug_count; ++i)
        if (rows[i + 1].bug != hv_bug_texts[i].bug)
            return false;
    return true;
}
static_assert(rows_follow_bug_table(plain_expectations) &&
                  rows_follow_bug_table(suite_expectations),
              "one row per bug, in the table's order, after the passing run");

// A status's log line as the image writes it: the table's text, or up to its first value.
template <typename Info> bool line_fits(const Info *info, const std::string &line) {
    // A status that the lookup does not know has no text to compare with, so no line fits it.
    if (!info)
        return false;
    const std::string_view want = info->last_line;
    // The table's text may be a format string. Only the part before its first "%" is fixed: for a
    // text such as "trap %u taken", any line that starts with "trap " fits.
    const size_t value = want.find('%');
    return value == std::string_view::npos ? line == want : line.starts_with(want.substr(0, value));
}

// The suite and the plain image each have a status table of their own, so the same number must be
// looked up in the one that belongs to the image.
bool last_line_fits(bool suite, int32_t status, const std::string &line) {
    return suite ? line_fits(suite_status_lookup(status), line)
                 : line_fits(pagepoke_status_lookup(status), line);
}

// Judges a row once its observed fields are filled in. With a fixed status, both the status and
// the last log line must fit; a suite row must also show the right failed checks.
bool row_ok(const MatrixRow &row) {
    // An empty observed compares unequal to 1, so a run that did not exit at all also satisfies a
    // row without a fixed status.
    if (!row.expected)
        return row.observed != 1;
    if (row.observed != row.expected || !last_line_fits(row.suite, *row.expected, row.last_line))
        return false;
    if (!row.suite)
        return true;
    // No named check means that none may fail, so a suite run with the right status still misses
    // if its log holds a "not ok" line.
    if (row.caught_by.empty())
        return row.failed.empty();
    // One matching line is enough; other checks may fail beside it. In "not ok 7 - TEXT" the
    // separator is found at 8 and the comparison starts at 11. It covers only the length of
    // caught_by, so a line that goes on after the expected text still matches.
    return std::any_of(row.failed.begin(), row.failed.end(), [&](const std::string &line) {
        const size_t dash = line.find(" - ");
        return dash != std::string::npos &&
               line.compare(dash + 3, row.caught_by.size(), row.caught_by) == 0;
    });
}

// The child's end of one row: what it observed, as one JSON line on `fd`.
[[noreturn]] void run_row(int fd, const std::string &image, uint64_t ram_size,
                          const std::string &bug) {
    nlohmann::json j;
    try {
        GuestConfig config;
        config.machine.ram_size = ram_size;
        // "none" is the name matrix_rows gives the row without a bug. The other names come from
        // hv_bug_texts, so the lookup is expected to find them.
        if (bug != "none")
            config.bugs.insert(*hv_bug_by_name(bug));
        const Result r = run_guest_image(image, config);
        j["reason"] = std::string(to_string(r.reason));
        j["detail"] = r.detail;
        j["last_line"] = r.log.empty() ? "" : r.log.back();
        nlohmann::json failed = nlohmann::json::array();
        for (const std::string &line : r.log)
            if (line.starts_with("not ok "))
                failed.push_back(line);
        j["failed"] = failed;
        // The status is given only when the guest itself ended the run with one. For every other
        // ending it is null, which leaves observed empty in the parent, and reason and detail tell
        // the rest.
        j["status"] = r.reason == EndReason::guest_exit && r.exit_status
                          ? nlohmann::json(*r.exit_status)
                          : nlohmann::json(nullptr);
    } catch (const std::exception &e) {
        // The same keys as a normal result, so the parent reads both alike.
        j = {{"reason", "error"},
             {"detail", e.what()},
             {"last_line", ""},
             {"status", nullptr},
             {"failed", nlohmann::json::array()}};
    }
    // Log lines can hold arbitrary bytes. With the replace handler invalid UTF-8 is substituted,
    // where the default handler would throw, and here outside the try block.
    const std::string text = j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    for (size_t done = 0; done < text.size();) {
        // write may take only part of the text, so the loop goes on from where it stopped. After a
        // failure the parent gets a cut-off text, which does not parse, and it reports the row as
        // ended without a result.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // _exit skips the exit handlers and the stdio buffers copied from the parent. It also closes
    // the pipe, which is the end of input the parent waits for.
    _exit(0);
}

// The last column: the image's last log line; for the suite, the failed check that names
// the bug when there is one.
std::string shown_line(const MatrixRow &row) {
    if (row.suite && !row.caught_by.empty())
        for (const std::string &line : row.failed)
            if (line.find(" - " + row.caught_by) != std::string::npos)
                return line;
    // The expected check did not fail or none was expected, so the first failure is the most
    // telling line.
    if (row.suite && !row.failed.empty())
        return row.failed.front();
    return row.last_line;
}

// The text of one row for TAP and JUnit. A run without a status also gets its detail, as in "did
// not exit (error): ...".
std::string row_summary(const MatrixRow &row) {
    std::string observed = row.observed_text();
    if (!row.observed)
        observed += ": " + row.detail;
    return fmt::format("{}: expected {}, observed {}, {} \"{}\"", row.bug, row.expected_text(),
                       observed, row.suite ? "caught by" : "last log line", shown_line(row));
}

} // namespace

// The suite is recognised by a symbol in the ELF file, not by its file name, so a renamed image is
// still judged by the right table.
bool is_suite_image(const ElfImage &image) {
    return image.symbol(SUITE_IMAGE_SYMBOL).has_value();
}

std::string MatrixRow::expected_text() const {
    return expected ? fmt::format("status {}", *expected) : "any ending but a pass";
}

std::string MatrixRow::observed_text() const {
    return observed ? fmt::format("status {}", *observed)
                    : fmt::format("did not exit ({})", reason);
}

// Builds the rows in table order with the observed fields still unset, then applies
// HVSIM_MATRIX_EXPECT. Returns nullopt, after printing a message, when an item of that variable
// cannot be used.
std::optional<std::vector<MatrixRow>> matrix_rows(bool suite) {
    std::vector<MatrixRow> rows;
    for (const Expectation &e : suite ? std::span(suite_expectations) : plain_expectations) {
        MatrixRow row;
        row.bug = e.bug ? hv_bug_texts[uint32_t(*e.bug)].name : "none";
        row.expected = e.status;
        row.suite = suite;
        row.caught_by = e.caught_by;
        rows.push_back(row);
    }
    const char *override_text = std::getenv("HVSIM_MATRIX_EXPECT");
    if (!override_text)
        return rows;
    std::string text = override_text;
    // "none=3,": the first item has eq at 4 and value 3, then the trailing comma yields an empty
    // item. The <= lets that item be seen, and so refused; a variable that is set but empty is
    // refused in the same way.
    for (size_t at = 0; at <= text.size();) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        at = comma + 1;
        const size_t eq = item.find('=');
        auto row = std::find_if(rows.begin(), rows.end(),
                                [&](const MatrixRow &r) { return r.bug == item.substr(0, eq); });
        int32_t status = 0;
        // Without a "=" eq is npos, and eq + 1 wraps round to 0, so value still points into the
        // item; the test on eq below then refuses it.
        const char *value = item.c_str() + eq + 1;
        auto [end, ec] = std::from_chars(value, item.c_str() + item.size(), status);
        if (eq == std::string::npos || row == rows.end() || ec != std::errc() ||
            end != item.c_str() + item.size() || end == value) {
            fmt::print(stderr, "hvsim: HVSIM_MATRIX_EXPECT: \"{}\" is not ROW=STATUS\n", item);
            return std::nullopt;
        }
        // Only the status changes. A suite row keeps its caught_by, and the last line is now
        // compared with the text of the new status.
        row->expected = status;
    }
    return rows;
}

// Starts all the children first and only then collects them, so the runs overlap while the rows
// keep their order. Throws if a pipe or a process cannot be made.
void run_matrix(const std::string &image, uint64_t ram_size, std::vector<MatrixRow> &rows) {
    struct Child {
        pid_t pid;
        int fd;
    };
    std::vector<Child> children;
    for (const MatrixRow &row : rows) {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("cannot make a pipe");
        const pid_t pid = fork();
        if (pid < 0)
            throw std::runtime_error("cannot start a run");
        if (pid == 0) {
            close(fds[0]);
            // Never returns, so a child does not go on with this loop and fork runs of its own.
            run_row(fds[1], image, ram_size, row.bug);
        }
        // The parent must drop its copy of the write end, or read would never see the end of
        // input. Doing so before the next fork also keeps later children from inheriting it.
        close(fds[1]);
        children.push_back({pid, fds[0]});
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string text;
        char buf[4096];
        // Read to the end before waiting: a child whose result overfills the pipe blocks until
        // someone reads, and waiting for it first would hang both.
        for (ssize_t n; (n = read(children[i].fd, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        close(children[i].fd);
        int raw = 0;
        waitpid(children[i].pid, &raw, 0);
        MatrixRow &row = rows[i];
        // With exceptions off, bad text gives a discarded value instead of a throw. That covers a
        // child that crashed and wrote nothing, so one lost run costs only its own row.
        const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            row.reason = "error";
            row.detail = "the run's process ended without a result";
        } else {
            if (!j["status"].is_null())
                row.observed = j["status"].get<int32_t>();
            row.reason = j["reason"].get<std::string>();
            row.detail = j["detail"].get<std::string>();
            row.last_line = j["last_line"].get<std::string>();
            for (const auto &line : j["failed"])
                row.failed.push_back(line.get<std::string>());
        }
        row.ok = row_ok(row);
    }
}

std::string matrix_table(const std::vector<MatrixRow> &rows) {
    // The starting widths are the lengths of the headings "bug", "expected" and "observed"; a
    // longer cell widens its column. The last column is not padded.
    size_t w_bug = 3, w_exp = 8, w_obs = 8;
    for (const MatrixRow &r : rows) {
        w_bug = std::max(w_bug, r.bug.size());
        w_exp = std::max(w_exp, r.expected_text().size());
        w_obs = std::max(w_obs, r.observed_text().size());
    }
    const bool suite = !rows.empty() && rows[0].suite;
    std::string out =
        fmt::format("{:<{}}  {:<{}}  {:<{}}  {:<4}  {}\n", "bug", w_bug, "expected", w_exp,
                    "observed", w_obs, "ok", suite ? "caught by" : "last log line");
    size_t good = 0;
    for (const MatrixRow &r : rows) {
        good += r.ok;
        out += fmt::format("{:<{}}  {:<{}}  {:<{}}  {:<4}  {}\n", r.bug, w_bug, r.expected_text(),
                           w_exp, r.observed_text(), w_obs, r.ok ? "ok" : "FAIL", shown_line(r));
    }
    out += fmt::format("{} of {} rows as expected\n", good, rows.size());
    return out;
}

// One test point per row. TAP numbers them from 1, so the plan line reads 1..N for N rows.
std::string matrix_tap(const std::vector<MatrixRow> &rows) {
    std::string out = fmt::format("TAP version 13\n1..{}\n", rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        out +=
            fmt::format("{} {} - {}\n", rows[i].ok ? "ok" : "not ok", i + 1, row_summary(rows[i]));
    return out;
}

std::string matrix_junit(const std::vector<MatrixRow> &rows) {
    // Counted in a pass of its own because the number stands in the opening tag, ahead of the
    // cases.
    size_t failures = 0;
    for (const MatrixRow &r : rows)
        failures += !r.ok;
    std::string out =
        fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<testsuite name=\"hvsim matrix\" tests=\"{}\" failures=\"{}\">\n",
                    rows.size(), failures);
    for (const MatrixRow &r : rows) {
        out += fmt::format("  <testcase classname=\"hvsim.matrix\" name=\"{}\"", xml_escape(r.bug));
        if (r.ok)
            out += "/>\n";
        else
            out += fmt::format(">\n    <failure message=\"{}\"/>\n  </testcase>\n",
                               xml_escape(row_summary(r)));
    }
    out += "</testsuite>\n";
    return out;
}

int matrix_main(const std::vector<std::string> &args) {
    CLI::App app{"hvsim matrix: boots IMAGE as a guest once without a hypervisor bug and once "
                 "under each injected bug, all at the same time, and prints one table. Exit "
                 "status: 0 every row as expected, 1 otherwise, 2 usage or load error. "
                 "HVSIM_MATRIX_EXPECT=ROW=STATUS[,...] overrides expectations, for testing the "
                 "matrix itself.",
                 "hvsim matrix"};
    std::string image, junit;
    bool tap = false;
    app.add_option("IMAGE", image, "The 32-bit i386 ELF executable to boot")->required();
    app.add_option("--junit", junit, "Also write the rows as JUnit XML to FILE")->expected(1);
    app.add_flag("--tap", tap, "Print the rows as TAP instead of a table");
    try {
        // CLI11's parse for a vector expects the arguments in reverse order, since it takes them
        // from the back.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError &e) {
        // Asking for help also arrives here and exits with 0; the parser's various error codes all
        // become 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    bool suite = false;
    try {
        // A load error is the caller's, not a row's.
        suite = is_suite_image(ElfImage::load_file(image));
    } catch (const InputError &e) {
        fmt::print(stderr, "hvsim: {}\n", e.what());
        return 2;
    }
    auto rows = matrix_rows(suite);
    if (!rows)
        return 2;
    // Emptied before the forks, so that no child inherits a copy of pending output.
    std::fflush(stdout);
    // 32 MiB, the same as the default for a single guest boot; the matrix has no option to change
    // it.
    run_matrix(image, 32ull << 20, *rows);
    fmt::print("{}", tap ? matrix_tap(*rows) : matrix_table(*rows));
    std::fflush(stdout);
    if (!junit.empty()) {
        std::ofstream f(junit);
        f << matrix_junit(*rows);
        if (!f) {
            fmt::print(stderr, "hvsim: cannot write {}\n", junit);
            return 2;
        }
    }
    for (const MatrixRow &r : *rows)
        if (!r.ok)
            return 1;
    return 0;
}

} // namespace hvsim
