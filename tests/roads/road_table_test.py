#!/usr/bin/env python3
"""The road table generator's rules on recorded results and on roads made of small
scripts: how a run becomes a cell, how the runs of a cell are summed up, which docs cells a
new run bears out, and that --check fails on a docs table a run contradicts."""

import io
import json
import os
import shutil
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road_table as rt  # noqa: E402

rt.SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def result(summary, log=(), passed=False):
    return {"summary": summary, "log": list(log), "pass": passed}


class Outcome(unittest.TestCase):
    def test_cells_of_recorded_runs(self):
        cases = [
            (result("guest exited with status 1 (pass)", passed=True), "passes"),
            (result("guest exited with status -11 (fail: a probe value was missing)"),
             "caught (status -11: a probe value was missing)"),
            (result("guest exited with status -20 (fail: a paging check failed)",
                    ["1..95", "ok 73 - x", "not ok 74 - a: expected 1, saw 2", "not ok 75 - b",
                     "not ok 76 - c", "ok 77 - d", "not ok 78 - e", "not ok 86 - f"]),
             "caught (checks 74–76, 78, 86)"),
            (result("guest exited with status -21 (fail: a page fault outside any check)",
                    ["not ok 1 - the directory handed over is in force"]),
             "caught (check 1; then status -21: a page fault outside any check)"),
            # A run that did not exit: the reason word, not the address it names.
            (result("guest did not exit (fail: spin: 0x00100010 (spin) in the guest's code, "
                    "CPL 0)"), "caught (spin)"),
            # hvkernel ended the machine after its own diagnosis: that diagnosis counts.
            (result("guest did not exit (fail: debug_exit: the kernel wrote 0x1 to the "
                    "debug-exit port 0xf4: QEMU exits with status 3)",
                    ["hvkernel: x", "log: guest did not exit (fail: unhandled_fault: page "
                     "fault at 0x1000)"]), "caught (unhandled_fault)"),
            # Status 1 without the passing log is no pass.
            (result("guest exited with status 1 (fail: unearned_pass: the log lacks it)"),
             "caught (status 1: unearned_pass: the log lacks it)"),
        ]
        for r, want in cases:
            with self.subTest(want):
                self.assertEqual(rt.outcome(r), want)

    def test_ranges(self):
        self.assertEqual(rt.ranges([2, 3, 4, 5, 7, 9, 10]), "2–5, 7, 9–10")
        self.assertEqual(rt.ranges([95]), "95")


class Cells(unittest.TestCase):
    X = "caught (check 1; then status -21: a page fault outside any check)"

    def test_runs_that_agree_give_their_outcome(self):
        self.assertEqual(rt.cell(["passes"] * 5), "passes")

    def test_runs_that_disagree_say_so_with_counts(self):
        self.assertEqual(rt.cell(["passes", self.X, self.X, "passes", self.X]),
                         f"sometimes (3 of 5): {self.X}")
        many = rt.cell(["caught (spin)", self.X, "passes", self.X])
        self.assertEqual(many, f"sometimes: {self.X} in 2 of 4; caught (spin) in 1 of 4; "
                               "passes in 1 of 4")
        self.assertEqual(rt.outcomes(many), {self.X, "caught (spin)", "passes"})

    def test_a_new_run_bears_out_a_cell(self):
        varying = f"sometimes (2 of 5): {self.X}"
        cases = [
            ("passes", "passes", True),
            ("passes", "caught (spin)", False),
            # A cell documented as one outcome must not vary.
            (self.X, f"sometimes (4 of 5): {self.X}", False),
            (varying, f"sometimes (4 of 5): {self.X}", True),
            (varying, "passes", True),
            (varying, "caught (spin)", False),
            (varying, f"sometimes (1 of 5): caught (spin)", False),
        ]
        for documented, measured, want in cases:
            with self.subTest(documented=documented, measured=measured):
                self.assertEqual(rt.agrees(documented, measured), want)

    def test_differences_name_the_rows_a_run_contradicts(self):
        old = ["| `a` | x | passes | passes |", "| `b` | y | passes | sometimes (1 of 5): q |"]
        self.assertEqual(rt.differences(old, list(old)), [])
        new = ["| `a` | x | passes | caught (q) |", "| `b` | y | passes | passes |"]
        self.assertEqual(rt.differences(old, new), [(old[0], new[0])])
        self.assertIsNone(rt.differences(old, old[:1]))


# A road made of a script: it writes the JSON the case names and exits with its status.
ROAD_SCRIPT = r"""
import json, sys
out, bug = sys.argv[1], sys.argv[2]
case = {"none": ("guest exited with status 1 (pass)", [], True, 0),
        "lies": ("guest exited with status 1 (pass)", [], True, 1),
        "crash": None}.get(bug, ("guest exited with status -11 (fail: a probe value was missing)",
                                 [], False, 1))
if case is None:
    sys.exit(139)
json.dump({"summary": case[0], "log": case[1], "pass": case[2]}, open(out, "w"))
sys.exit(case[3])
"""


def script_road(heading, runs=1):
    return rt.Road(heading, "`" + heading + "`",
                   lambda build, image, bug, out: [sys.executable, "-c", ROAD_SCRIPT, out,
                                                   bug or "none"], runs)


class Runs(unittest.TestCase):
    def test_a_road_whose_exit_status_contradicts_its_result_gives_no_result(self):
        road = script_road("r")
        self.assertEqual(rt.run_one("/nowhere", road, "img", None), "passes")
        self.assertIn("no result (exit status 1 for passes)",
                      rt.run_one("/nowhere", road, "img", "lies"))
        self.assertIn("no result (exit status 139", rt.run_one("/nowhere", road, "img", "crash"))


class CheckAndWrite(unittest.TestCase):
    def setUp(self):
        self.saved = rt.ROADS, rt.bugs, rt.SOURCE
        rt.ROADS = [script_road("one"), script_road("many", runs=3)]
        rt.bugs = lambda build: [("stale", "keeps old translations")]
        self.source = tempfile.mkdtemp(prefix="road-table-test.")
        os.makedirs(os.path.join(self.source, "docs"))
        os.makedirs(os.path.join(self.source, "suite"))
        shutil.copy(os.path.join(rt.SOURCE, "suite/status.h"), os.path.join(self.source, "suite"))
        self.doc = os.path.join(self.source, rt.DOC)
        with open(self.doc, "w") as f:
            f.write(f"# Title\n\nbefore\n\n{rt.BEGIN}\nold table\n{rt.END}\n\nafter\n")

    def tearDown(self):
        rt.ROADS, rt.bugs, rt.SOURCE = self.saved
        shutil.rmtree(self.source)

    def main(self, mode):
        argv = sys.argv
        sys.argv = ["road_table.py", "--source", self.source, "--build", "/nowhere", mode]
        out = io.StringIO()
        try:
            with redirect_stdout(out):
                rc = rt.main()
        finally:
            sys.argv = argv
        return rc, out.getvalue()

    def test_write_then_check_agrees_and_a_changed_cell_fails(self):
        self.assertEqual(self.main("--check")[0], 1)  # the hand-made table
        self.assertEqual(self.main("--write")[0], 0)
        with open(self.doc) as f:
            text = f.read()
        self.assertTrue(text.startswith("# Title\n\nbefore\n\n" + rt.BEGIN))
        self.assertTrue(text.endswith(rt.END + "\n\nafter\n"))
        self.assertNotIn("old table", text)
        row = ("| `stale` | keeps old translations | caught (status -11: a probe value was "
               "missing) | caught (status -11: a probe value was missing) |")
        self.assertIn(row, text.split("\n"))
        self.assertIn("| none | nothing: the correct hypervisor | passes | passes |",
                      text.split("\n"))
        self.assertEqual(self.main("--check")[0], 0)
        with open(self.doc, "w") as f:
            f.write(text.replace(row, row.replace("| caught (status -11: a probe value was "
                                                  "missing) |", "| passes |", 1)))
        rc, out = self.main("--check")
        self.assertEqual(rc, 1)
        self.assertIn("- | `stale` | keeps old translations | passes |", out)
        self.assertIn("+ " + row, out)

    def test_write_refuses_a_road_that_gave_no_verdict(self):
        rt.bugs = lambda build: [("stale", "keeps old translations"), ("crash", "dies")]
        with open(self.doc) as f:
            before = f.read()
        rc, out = self.main("--write")
        self.assertEqual(rc, 1)
        self.assertIn("a road gave no verdict", out)
        self.assertIn("no result (exit status 139", out)
        with open(self.doc) as f:
            self.assertEqual(f.read(), before)


if __name__ == "__main__":
    unittest.main()
