"""The verdict comes from the reference machine's judge (build/hvsim verdict), which knows
each image's passing run; the runner only hands it the run's ending and log."""

import json
import os
import subprocess

from errors import RunnerError


def judge(hvsim, image, result, work, tap=False, junit=None):
    """(summary, passed, reason, output) for a result with reason, detail, exit_status and
    log; output is the judge's TAP text with tap, and it writes JUnit XML to junit."""
    path = os.path.join(work, "ending.json")
    verdict = os.path.join(work, "verdict.json")
    with open(path, "w") as f:
        json.dump({k: result[k] for k in ("reason", "detail", "exit_status", "log")}, f)
    command = [hvsim, "verdict", image, "--result", path, "--json", verdict]
    command += ["--tap"] if tap else []
    command += ["--junit", junit] if junit is not None else []
    try:
        p = subprocess.run(command,
                           capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise RunnerError("the judge (%s verdict) did not run: %s" % (hvsim, error)) from None
    if p.returncode not in (0, 1) or not os.path.exists(verdict):
        raise RunnerError("the judge (%s verdict) refused the result: %s" % (
            hvsim, (p.stderr or p.stdout).strip()))
    with open(verdict) as f:
        v = json.load(f)
    return v["summary"], v["pass"], v["reason"], p.stdout

