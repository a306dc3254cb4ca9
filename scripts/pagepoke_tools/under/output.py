"""What the runner prints: log lines as log lines, and one verdict line, in colour on a
terminal."""

import os
import sys

from ..text import log_line


def colour_wanted(stream):
    return stream.isatty() and not os.environ.get("NO_COLOR")


class Printer:
    def __init__(self, stream=sys.stdout):
        self.stream = stream
        self.colour = colour_wanted(stream)
        self.held = False

    def line(self, text):
        if self.held:
            return  # --tap: the judge's TAP text holds the log
        self.stream.write(log_line(text) + "\n")
        self.stream.flush()

    def text(self, text):
        self.stream.write(text)
        self.stream.flush()

    def verdict(self, summary, passed):
        if self.colour:
            summary = "\033[%dm%s\033[0m" % (32 if passed else 31, summary)
        self.stream.write(summary + "\n")
        self.stream.flush()
