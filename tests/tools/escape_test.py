#!/usr/bin/python3 -S
"""The tools print a guest's text by the reference machine's rule: escape_test.py HVSIM
IMAGE hands hvsim's judge a log of every byte value (one line each, and mixed lines) and
compares the TAP comments it prints, escaped by hvsim's own escape_line, with the tools'
escape_line of the same lines."""

import json
import os
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "scripts"))

from pagepoke_tools.text import escape_line, log_line  # noqa: E402


def main(hvsim, image):
    # No line may read as a check ("ok N") or be empty; each starts with a letter for that.
    lines = ["b" + chr(c) for c in range(256)]
    lines += ["mixed \\ \t\r\n\x7f\x80\xe9\xff end", "".join(chr(c) for c in range(1, 256))]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        result = os.path.join(work, "result.json")
        with open(result, "w") as f:
            json.dump({"reason": "guest_exit", "detail": "hv_exit(1)", "exit_status": 1,
                       "log": lines}, f)
        out = subprocess.run([hvsim, "verdict", image, "--result", result, "--tap"],
                             capture_output=True, text=True, encoding="latin-1").stdout
    comments = []
    for line in out.splitlines():
        if line.startswith("1.."):
            break
        if line.startswith("# "):
            comments.append(line[2:])
    if len(comments) != len(lines):
        failures.append("hvsim printed %d comment lines for %d log lines" % (len(comments),
                                                                             len(lines)))
    for (line, printed) in zip(lines, comments):
        if escape_line(line) != printed:
            failures.append("%r: hvsim prints %r, the tools %r" % (line, printed,
                                                                   escape_line(line)))
    # Every printed line is plain ASCII without control characters.
    for line in lines:
        if any(not 0x20 <= ord(c) < 0x7F for c in escape_line(line)):
            failures.append("%r printed with an unescaped byte" % line)
    for (text, printed) in (("guest exited with status 1 (pass)",
                             "log: guest exited with status 1 (pass)"),
                            ("guest did not exit\x80", "log: guest did not exit\\x80"),
                            ("a guest exited", "a guest exited")):
        if log_line(text) != printed:
            failures.append("log_line(%r) is %r, not %r" % (text, log_line(text), printed))
    for f in failures:
        print("FAIL: " + f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


sys.exit(main(sys.argv[1], sys.argv[2]))
