#!/usr/bin/env python3
"""Checks the example outputs and tables of README.md and docs/*.md against the programs.

  check_docs.py --source DIR --build DIR

Example outputs are fenced blocks in one of two forms, and each is run and compared:
  - lines "$ COMMAND" each followed by what it prints (COMMAND a program of build/ or
    scripts/, or `make run`, whose last recipe line is the run it prints);
  - a block right after a line "<!-- output of: COMMAND -->" (the whole output) or
    "<!-- begins the output of: COMMAND -->" (its first lines).
A line "..." in an expected output stands for any number of lines. Then the protocol page's
status table and the README's guest-run table must name the rows of `hvsim matrix` with the
statuses it expects. Exits 0 when everything agrees, printing each difference otherwise."""

import argparse
import glob
import os
import re
import shlex
import subprocess
import sys

problems = []


def problem(text):
    problems.append(text)
    print("FAIL: " + text)


def fenced_blocks(path):
    """(marker line before the block or None, the block's lines, its first line number)."""
    lines = open(path).read().split("\n")
    blocks, i = [], 0
    while i < len(lines):
        if lines[i].startswith("```"):
            start = i + 1
            j = start
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            marker = lines[i - 1] if i > 0 and lines[i - 1].startswith("<!--") else None
            blocks.append((marker, lines[start:j], start + 1))
            i = j + 1
        else:
            i += 1
    return blocks


def matches(expected, actual):
    """Whether the actual lines fit the expected ones, "..." standing for any lines."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    return bool(actual) and expected[0] == actual[0] and matches(expected[1:], actual[1:])


def make_recipe(source, target):
    """The last line of a target's recipe, without make's '@'."""
    with open(os.path.join(source, "Makefile")) as f:
        text = f.read()
    m = re.search(r"^%s:.*\n((?:\t.*\n)+)" % re.escape(target), text, re.M)
    if not m:
        return None
    last = m.group(1).rstrip("\n").split("\n")[-1].strip()
    return last.lstrip("@").replace("$(BUILD)", "build")


def run(command, source, build):
    """The lines a documented command prints on standard output."""
    if command == "make run":
        recipe = make_recipe(source, "run")
        if recipe is None:
            problem("the Makefile has no run recipe")
            return []
        command = recipe
    words = shlex.split(command)
    if not words or not (words[0].startswith("build/") or words[0].startswith("scripts/")):
        problem("cannot run the documented command: " + command)
        return []
    words = [os.path.join(build, w[len("build/"):]) if w.startswith("build/") else w
             for w in words]
    out = subprocess.run(words, cwd=source, capture_output=True, text=True).stdout
    return out.rstrip("\n").split("\n")


def check_examples(source, build):
    files = [os.path.join(source, "README.md")] + sorted(
        glob.glob(os.path.join(source, "docs", "*.md")))
    checked = 0
    for path in files:
        name = os.path.relpath(path, source)
        for marker, block, line in fenced_blocks(path):
            groups = []  # (command, expected lines, whole output?)
            if marker:
                m = re.match(r"<!-- (begins the )?output of: (.*) -->$", marker)
                if not m:
                    continue
                groups.append((m.group(2), block, m.group(1) is None))
            elif block and block[0].startswith("$ "):
                for text in block:
                    if text.startswith("$ "):
                        groups.append((text[2:], [], True))
                    else:
                        groups[-1][1].append(text)
            for command, expected, whole in groups:
                while expected and expected[-1] == "":
                    expected = expected[:-1]
                actual = run(command, source, build)
                fits = matches(expected, actual) if whole else matches(expected + ["..."], actual)
                checked += 1
                if not fits:
                    problem("%s:%d: `%s` prints\n%s\nnot\n%s" % (
                        name, line, command, "\n".join(actual), "\n".join(expected)))
    return checked


def matrix_rows(build):
    """{row: expected outcome} from `hvsim matrix --tap`, in its order."""
    out = subprocess.run([os.path.join(build, "hvsim"), "matrix", os.path.join(build, "pagepoke"),
                          "--tap"], capture_output=True, text=True).stdout
    rows = {}
    for line in out.split("\n"):
        m = re.match(r"(?:not )?ok \d+ - ([a-z0-9-]+): expected (status (-?\d+)|any ending but a pass),",
                     line)
        if m:
            rows[m.group(1)] = int(m.group(3)) if m.group(3) else None
    if not rows:
        problem("hvsim matrix printed no rows:\n" + out)
    return rows


def table_after(path, header_start):
    """The rows (lists of cells) of the first table whose header starts so."""
    lines = open(path).read().split("\n")
    for i, l in enumerate(lines):
        if l.startswith(header_start):
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                rows.append([c.strip() for c in row.strip("|").split("|")])
            return rows
    problem("%s: no table starting %r" % (path, header_start))
    return []


def status_of(cell):
    if cell in ("any other ending", "any ending but a pass"):
        return None
    return int(cell)


def check_tables(source, build):
    rows = matrix_rows(build)
    protocol = {}
    for cells in table_after(os.path.join(source, "docs", "guest-protocol.md"),
                             "| Status | Last log line |"):
        for bug in re.findall(r"`([a-z0-9-]+)`", cells[-1]):
            protocol[bug] = status_of(cells[0])
    if protocol != rows:
        problem("the protocol page's status table names %r, the matrix %r" % (protocol, rows))
    readme = {}
    for cells in table_after(os.path.join(source, "README.md"), "| bug | status |"):
        readme[cells[0].strip("`")] = status_of(cells[1])
    if list(readme.items()) != list(rows.items()):
        problem("the README's guest-run table has %r, the matrix %r" % (readme, rows))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    checked = check_examples(args.source, args.build)
    check_tables(args.source, args.build)
    if checked == 0:
        problem("no example output found")
    print("%d example outputs checked, %d problem(s)" % (checked, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
