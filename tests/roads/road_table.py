#!/usr/bin/env python3
"""Which road and PC catches each injected hypervisor bug: runs every bug of the bug table
(and the run without one) on every road, for the plain image and for the paging suite, and
writes or checks the tables in docs/paging-suite.md between its two marker lines.

  road_table.py --source DIR --build DIR --write   rewrite the docs tables from a run
  road_table.py --source DIR --build DIR --check   exit 1, printing each difference, when
                                                   the docs tables differ from a run

A cell is "passes" or "caught (...)": the status and its meaning for the plain image, the
failing checks for the suite (and the ending, when it is not the suite's own status -20),
the ending's reason for a run that did not exit. Each road is one entry of ROADS; a road
whose PC can catch a stale translation by chance (its TLB evicts on its own schedule) runs
each cell several times, and a cell whose runs disagree reads "sometimes (k of n): ...".
Bochs runs on its instruction count (clock: sync=none), so one run of a cell is its verdict."""

import argparse
import concurrent.futures
import difflib
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import time

# The runs of each cell on QEMU, whose TLB evicts translations on a schedule of its own (it
# resizes with how busy it was over the last stretch of wall time): five, so that a cell that
# varies shows it. Twenty runs of each stale-translation cell on QEMU gave one outcome.
QEMU_RUNS = 5


class Road:
    """A column: its heading, how it is run (for the docs) and its command line."""

    def __init__(self, heading, shown, argv, runs=1, seconds=0.1):
        self.heading = heading
        self.shown = shown  # the command as the docs show it
        self.argv = argv  # (build dir, image, bug or None, JSON path) -> argv
        self.runs = runs
        self.seconds = seconds  # about what a run takes: the slowest are started first


def builtin(build, image, bug, out):
    return [f"{build}/hvsim", image, "--json", out] + (["--hv-bug", bug] if bug else [])


def hvsim_pc(*options):
    def argv(build, image, bug, out):
        return [f"{build}/hvsim", "--host", *options, "--mem", "128M", f"{build}/hvkernel",
                "--module", image, "--json", out] + (["--cmdline", f"hvbug={bug}"] if bug else [])
    return argv


def runner(pc):
    def argv(build, image, bug, out):
        return [os.path.join(SOURCE, "scripts/pagepoke-under"), "--pc", pc, "--image", image,
                "--json", out, f"{build}/hvkernel"] + ([f"hvbug={bug}"] if bug else [])
    return argv


ROADS = [
    Road("built-in", "`build/hvsim IMAGE --hv-bug NAME`", builtin),
    Road("hvsim PC", "`build/hvsim --host --mem 128M build/hvkernel --module IMAGE "
         "--cmdline hvbug=NAME`", hvsim_pc()),
    Road("hvsim PC, strict TLB", "`build/hvsim --host --tlb strict --mem 128M build/hvkernel "
         "--module IMAGE --cmdline hvbug=NAME`", hvsim_pc("--tlb", "strict")),
    Road("QEMU", "`scripts/pagepoke-under --image IMAGE build/hvkernel hvbug=NAME`",
         runner("qemu"), runs=QEMU_RUNS, seconds=0.8),
    Road("Bochs", "`scripts/pagepoke-under --pc bochs --image IMAGE build/hvkernel "
         "hvbug=NAME`", runner("bochs"), seconds=3),
]

IMAGES = [("pagepoke", "The plain image, `build/pagepoke`"),
          ("pagepoke-suite", "The paging suite, `build/pagepoke-suite`")]

BEGIN = "<!-- begins the road table: written by `make road-table` from a run -->"
END = "<!-- ends the road table -->"
DOC = "docs/paging-suite.md"

SOURCE = "."


def bugs(build):
    """(name, effect) for each row of the bug table, as hvsim lists them."""
    out = subprocess.run([f"{build}/hvsim", f"{build}/pagepoke", "--hv-bug", "list"],
                         capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        if line and not line[0].isspace():
            name, effect = line.split(None, 1)
            rows.append((name, effect.strip()))
    if not rows:
        sys.exit("road_table: hvsim listed no bugs")
    return rows


def ranges(numbers):
    """74, 75, 76, 78 -> "74–76, 78"."""
    parts, i = [], 0
    while i < len(numbers):
        j = i
        while j + 1 < len(numbers) and numbers[j + 1] == numbers[j] + 1:
            j += 1
        parts.append(str(numbers[i]) if i == j else f"{numbers[i]}–{numbers[j]}")
        i = j + 1
    return ", ".join(parts)


EXITED = re.compile(r"guest exited with status (-?\d+) \(fail: (.*)\)$")
NOT_EXITED = re.compile(r"guest did not exit \(fail: ([a-z_]+): ")


def ending(result):
    """The run's ending in words that do not move with the image's layout: "status S:
    MEANING" for an exit, the reason word for a run that did not exit."""
    summary = result["summary"]
    m = EXITED.match(summary)
    if m:
        return f"status {m.group(1)}: {m.group(2)}"
    m = NOT_EXITED.match(summary)
    if m and m.group(1) in ("debug_exit", "qemu_exited"):
        # The hypervisor diagnosed the guest and ended the machine: its diagnosis is the
        # verdict, as on the other roads.
        for line in reversed(result["log"]):
            d = NOT_EXITED.match(line[5:] if line.startswith("log: ") else line)
            if d:
                return d.group(1)
    if m:
        return m.group(1)
    return summary


def check_failed_status():
    """The suite's status for "a check failed", from suite/status.h."""
    with open(os.path.join(SOURCE, "suite/status.h")) as f:
        m = re.search(r"SUITE_STATUS_CHECK_FAILED = (-?\d+)", f.read())
    if not m:
        sys.exit("road_table: suite/status.h names no SUITE_STATUS_CHECK_FAILED")
    return int(m.group(1))


def outcome(result):
    """The cell's text for one run."""
    if result["pass"]:
        return "passes"
    failed = [int(m.group(1)) for m in
              (re.match(r"not ok (\d+) - ", line) for line in result["log"]) if m]
    end = ending(result)
    if not failed:
        return f"caught ({end})"
    checks = ("check " if len(failed) == 1 else "checks ") + ranges(failed)
    if end.startswith(f"status {check_failed_status()}:"):
        return f"caught ({checks})"
    return f"caught ({checks}; then {end})"


def run_one(build, road, image, bug):
    with tempfile.TemporaryDirectory(prefix="road-table.") as work:
        out = os.path.join(work, "result.json")
        argv = road.argv(build, f"{build}/{image}", bug, out)
        env = dict(os.environ, PAGEPOKE_HVSIM=f"{build}/hvsim", NO_COLOR="1")
        try:
            proc = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=300)
        except subprocess.TimeoutExpired:
            return "no result (still running after 300 s)"
        if proc.returncode not in (0, 1) or not os.path.exists(out):
            return f"no result (exit status {proc.returncode}: {proc.stderr.strip()[:200]})"
        with open(out) as f:
            result = json.load(f)
        text = outcome(result)
        # The exit-status rule of every road: 0 exactly for a pass.
        if (proc.returncode == 0) != (text == "passes"):
            return f"no result (exit status {proc.returncode} for {text})"
        return text


def cell(texts):
    """One cell from the outcomes of its runs: the outcome, when they agree; otherwise
    "sometimes (k of n): X" when the runs either pass or end as X, or each outcome with
    its count."""
    n = len(texts)
    seen = sorted(set(texts), key=lambda t: (-texts.count(t), t))
    if len(seen) == 1:
        return seen[0]
    if len(seen) == 2 and "passes" in seen:
        other = seen[0] if seen[1] == "passes" else seen[1]
        return f"sometimes ({texts.count(other)} of {n}): {other}"
    return "sometimes: " + "; ".join(f"{t} in {texts.count(t)} of {n}" for t in seen)


SOMETIMES_TWO = re.compile(r"sometimes \((\d+) of (\d+)\): (.*)$")
SOMETIMES_MANY = re.compile(r"(.+?) in (\d+) of (\d+)(?:; |$)")


def outcomes(text):
    """The outcomes a cell names: one, or those of a "sometimes" cell."""
    m = SOMETIMES_TWO.match(text)
    if m:
        return {"passes", m.group(3)}
    if text.startswith("sometimes: "):
        return {m.group(1) for m in SOMETIMES_MANY.finditer(text[len("sometimes: "):])}
    return {text}


def agrees(documented, measured):
    """Whether a new run's cell bears out the documented one: the same text, or, for a
    cell documented as varying, only outcomes it names (the counts of a varying cell move
    from run to run; a cell documented as one outcome must give exactly that one)."""
    if documented == measured:
        return True
    return documented.startswith("sometimes") and outcomes(measured) <= outcomes(documented)


def row_cells(line):
    return [c.strip() for c in line.strip().strip("|").split(" | ")]


def differences(old, new):
    """The lines of the docs that a run does not bear out, as (docs line, run line)."""
    if len(old) != len(new):
        return None
    diff = []
    for a, b in zip(old, new):
        if a == b:
            continue
        ca, cb = row_cells(a), row_cells(b)
        if not (a.startswith("| ") and len(ca) == len(cb) and ca[:2] == cb[:2] and
                all(agrees(x, y) for x, y in zip(ca[2:], cb[2:]))):
            diff.append((a, b))
    return diff


def measure(build, jobs):
    """{(image, bug): {road heading: cell}} from a run of every cell."""
    rows = [(None, "none: the correct hypervisor")] + bugs(build)
    work = [(image, bug, road, k) for image, _ in IMAGES for bug, _ in rows for road in ROADS
            for k in range(road.runs)]
    # The slow runs first, so that the pool's last seconds are not one Bochs run alone.
    work.sort(key=lambda w: -w[2].seconds)
    texts, seconds = {}, {}

    def timed(road, image, bug):
        start = time.monotonic()
        text = run_one(build, road, image, bug)
        seconds.setdefault(road.heading, []).append(time.monotonic() - start)
        return text

    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(timed, road, image, bug): (image, bug, road.heading)
                   for image, bug, road, _ in work}
        for f in concurrent.futures.as_completed(futures):
            texts.setdefault(futures[f], []).append(f.result())
    for road in ROADS:
        t = sorted(seconds[road.heading])
        print(f"road_table: {road.heading}: {len(t)} runs, {t[len(t) // 2]:.2f} s the median "
              f"run, {sum(t):.1f} s in all")
    print(f"road_table: {len(work)} runs, {jobs} at a time, in {time.monotonic() - start:.1f} s")
    table = {}
    for (image, bug, heading), t in texts.items():
        table.setdefault((image, bug), {})[heading] = cell(sorted(t))
    return rows, table


def render(rows, table):
    intro = ("Each cell is one road's verdict for the bug of its row: `passes`, or `caught` "
             "with the status and its meaning (the plain image), the checks that failed (the "
             "suite) or how the run ended when the guest did not exit. The roads, each with "
             "hvkernel's `hvbug=NAME` or hvsim's `--hv-bug NAME` (neither for the row "
             "`none`):")
    rule = ("QEMU's TLB evicts translations on a schedule of its own, so a stale translation "
            "may be caught in one run and not in the next: its cells run several times. The "
            "other roads keep time by instructions (Bochs with `clock: sync=none`), and one "
            "run of a cell is its verdict. A cell run more than once reads `sometimes (k of n): ...` (caught in k of n runs, "
            "passed in the others) when its runs disagree; the test accepts any mix of the "
            "outcomes such a cell names, and for every other cell exactly its text.")
    lines = [BEGIN, ""] + textwrap.wrap(intro, 92) + ["", "| road | command | runs of each cell |",
                                                      "|---|---|---|"]
    for road in ROADS:
        lines.append(f"| {road.heading} | {road.shown} | {road.runs} |")
    lines += [""] + textwrap.wrap(rule, 92) + [""]
    for image, title in IMAGES:
        lines += [f"{title}:", "",
                  "| bug | what goes wrong | " + " | ".join(r.heading for r in ROADS) + " |",
                  "|---|---|" + "---|" * len(ROADS)]
        for bug, effect in rows:
            name = f"`{bug}`" if bug else "none"
            what = effect if bug else "nothing: the correct hypervisor"
            cells = [table[(image, bug)][r.heading] for r in ROADS]
            lines.append(f"| {name} | {what} | " + " | ".join(cells) + " |")
        lines.append("")
    lines.append(END)
    return lines


def docs_table(path):
    """The lines between the markers (both included), and the file's lines."""
    with open(path) as f:
        lines = f.read().split("\n")
    if BEGIN not in lines or END not in lines:
        sys.exit(f"road_table: {path} lacks the road table's marker lines")
    return lines, lines.index(BEGIN), lines.index(END)


def main():
    global SOURCE
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--source", required=True)
    p.add_argument("--build", required=True)
    p.add_argument("--jobs", type=int, default=8)
    mode = p.add_mutually_exclusive_group(required=True)
    mode.add_argument("--write", action="store_true")
    mode.add_argument("--check", action="store_true")
    a = p.parse_args()
    SOURCE = os.path.abspath(a.source)
    build = os.path.abspath(a.build)
    path = os.path.join(SOURCE, DOC)
    lines, begin, end = docs_table(path)
    rows, table = measure(build, a.jobs)
    new = render(rows, table)
    if a.write:
        broken = sorted({c for r in table.values() for c in r.values() if "no result" in c})
        if broken:
            print(f"road_table: {DOC} left as it was: a road gave no verdict")
            for c in broken:
                print("  " + c)
            return 1
        with open(path, "w") as f:
            f.write("\n".join(lines[:begin] + new + lines[end + 1:]))
        print(f"road_table: wrote {len(rows)} rows to {DOC}")
        return 0
    old = lines[begin:end + 1]
    diff = differences(old, new)
    if diff == []:
        print(f"road_table: {DOC} agrees with the run ({len(rows)} rows, {len(ROADS)} roads)")
        return 0
    print(f"road_table: {DOC} differs from the run (- the docs, + the run; "
          f"`make road-table` rewrites it):")
    if diff is None:
        for line in difflib.unified_diff(old, new, "docs", "run", lineterm="", n=0):
            print(line)
    for a, b in diff or []:
        print("- " + a)
        print("+ " + b)
    return 1

if __name__ == "__main__":
    sys.exit(main())
