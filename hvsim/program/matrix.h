// The bug matrix: the passing run and one run under each injected hypervisor bug, side by
// side, each compared with what the image is expected to report.
//
// `hvsim matrix IMAGE` (or `hvsim --matrix IMAGE`) runs every row in its own process at
// the same time, prints one table (or TAP with --tap), writes JUnit XML with --junit FILE,
// and exits 0 only when every row is as expected, 1 otherwise, 2 on a usage or load error.
//
// For testing the matrix itself, the environment variable HVSIM_MATRIX_EXPECT overrides
// expectations: "ROW=STATUS[,ROW=STATUS...]", ROW a bug name or "none" for the passing run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hvsim {

struct MatrixRow {
    std::string bug;                 // a bug name, or "none" for the passing run
    std::optional<int32_t> expected; // the status the image must hand over; nullopt: any
                                     // ending but a pass
    std::optional<int32_t> observed; // the status handed over; nullopt: the guest did not exit
    std::string reason, detail;      // how the run ended (its end reason and detail)
    std::string last_line;           // the last line of the log, "" for none
    bool suite = false;              // the row runs the paging suite
    std::string caught_by;           // the suite: the check that must fail; "" none may
    std::vector<std::string> failed; // the suite: its "not ok" lines
    bool ok = false;

    std::string expected_text() const; // "status -11", "any ending but a pass"
    std::string observed_text() const; // "status -11", "did not exit (unhandled_fault)"
};

class ElfImage;

// Whether the image is the paging suite (build/pagepoke-suite), by its symbols.
bool is_suite_image(const ElfImage &image);

// The rows with their expectations for the plain image or the suite (after
// HVSIM_MATRIX_EXPECT), nothing run yet. Returns nullopt, after one line on stderr, when the
// variable names no row or no status.
std::optional<std::vector<MatrixRow>> matrix_rows(bool suite);

// Runs every row of `rows` in parallel and fills in what it observed and whether that is
// as expected.
void run_matrix(const std::string &image, uint64_t ram_size, std::vector<MatrixRow> &rows);

std::string matrix_table(const std::vector<MatrixRow> &rows);
std::string matrix_tap(const std::vector<MatrixRow> &rows);
std::string matrix_junit(const std::vector<MatrixRow> &rows);

// The program's matrix command; `args` are the arguments after "matrix" / without
// "--matrix".
int matrix_main(const std::vector<std::string> &args);

} // namespace hvsim
