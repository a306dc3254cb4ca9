"""The verdict comes from the reference machine's judge (build/hvsim verdict), which knows
each image's passing run; the runner only hands it the run's ending and log.

The judge is started with the run, not after it: it loads its program and the image while
QEMU runs, then waits on a pipe for the ending, so the verdict costs the runner little more
than the write."""

import errno
import json
import os
import subprocess
import time

from ..errors import RunnerError

MEMBERS = ("reason", "detail", "exit_status", "log")
JUDGE_SECONDS = 60


class Judge:
    """tap: the judge's answer is TAP text as well; junit: it writes JUnit XML there."""

    def __init__(self, hvsim, image, work, tap=False, junit=None):
        self.hvsim = hvsim
        self.ending = os.path.join(work, "ending.json")
        self.verdict_path = os.path.join(work, "verdict.json")
        os.mkfifo(self.ending)
        command = [hvsim, "verdict", image, "--result", self.ending, "--json", self.verdict_path]
        command += ["--tap"] if tap else []
        command += ["--junit", junit] if junit is not None else []
        try:
            self.process = subprocess.Popen(
                command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True)
        except OSError as error:
            raise RunnerError("the judge (%s verdict) did not run: %s" % (hvsim, error)) \
                from None

    def _refused(self, out, err):
        return RunnerError("the judge (%s verdict) refused the result: %s" % (
            self.hvsim, (err or out).strip()))

    def _writer(self, deadline):
        """The pipe's write end once the judge has opened it to read; None if the judge
        ended first (it refused the image)."""
        while True:
            try:
                return os.open(self.ending, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as error:
                if error.errno != errno.ENXIO:  # ENXIO: no reader yet
                    raise RunnerError("the judge's pipe: %s" % error.strerror) from None
            if self.process.poll() is not None:
                return None
            if time.monotonic() > deadline:
                raise RunnerError("the judge (%s verdict) did not read the result in %d s" % (
                    self.hvsim, JUDGE_SECONDS))
            time.sleep(0.001)

    def verdict(self, result):
        """(summary, passed, reason, output) for a result with reason, detail, exit_status
        and log; output is the judge's TAP text when asked for."""
        deadline = time.monotonic() + JUDGE_SECONDS
        fd = self._writer(deadline)
        if fd is not None:
            os.set_blocking(fd, True)
            try:
                with os.fdopen(fd, "w") as f:
                    json.dump({k: result[k] for k in MEMBERS}, f)
            except BrokenPipeError:
                pass  # the judge stopped reading: its answer says why
        try:
            (out, err) = self.process.communicate(timeout=max(0.0, deadline -
                                                              time.monotonic()))
        except subprocess.TimeoutExpired:
            raise RunnerError("the judge (%s verdict) did not answer in %d s" % (
                self.hvsim, JUDGE_SECONDS)) from None
        if self.process.returncode not in (0, 1) or not os.path.exists(self.verdict_path):
            raise self._refused(out, err)
        with open(self.verdict_path) as f:
            v = json.load(f)
        return v["summary"], v["pass"], v["reason"], out

    def close(self):
        """Ends a judge that was never given a result (the runner failed first)."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()
