#!/usr/bin/python3 -S
"""Every tool that reads an ELF file refuses a truncated or malformed one in one line with
exit status 2, never a traceback: refusal_test.py BUILD cuts the image at places inside
its program headers, its segments and its section headers and symbols, and runs each
command on each cut, as the image and as the hypervisor kernel."""

import os
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(SOURCE, "scripts")
MESSAGE = "a truncated or malformed ELF file"


def main(build):
    image = os.path.join(build, "pagepoke")
    with open(image, "rb") as f:
        data = f.read()
    failures = []
    with tempfile.TemporaryDirectory() as work:
        cuts = {"program headers": 60, "segments": 20000, "symbols": len(data) - 600}
        for (where, size) in cuts.items():
            cut = os.path.join(work, "cut-" + where.replace(" ", "-"))
            with open(cut, "wb") as f:
                f.write(data[:size])
            for command in (
                    ["pagepoke-under", "--hvsim", os.path.join(build, "hvsim"), "--image", cut,
                     os.path.join(build, "hvkernel")],
                    ["pagepoke-under", "--hvsim", os.path.join(build, "hvsim"), "--image",
                     image, cut],
                    ["qemu-log", "--image", cut, os.path.join(work, "out")],
                    ["pagepoke-debug", "--image", cut],
                    ["pagepoke-debug", "--image", image, cut]):
                p = subprocess.run([os.path.join(SCRIPTS, command[0])] + command[1:],
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=60)
                what = "%s, cut in its %s" % (" ".join(command[:1] + command[-2:]), where)
                if p.returncode != 2:
                    failures.append("%s: exit status %d" % (what, p.returncode))
                if p.stdout or p.stderr.count("\n") != 1 or MESSAGE not in p.stderr:
                    failures.append("%s: not a one-line refusal: %r %r" % (what, p.stdout,
                                                                            p.stderr))
    for f in failures:
        print("FAIL: " + f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


sys.exit(main(sys.argv[1]))
