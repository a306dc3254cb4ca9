"""What every command's script does around its main: the exit status, and a reader that
closes the output early (`| head`) ending the command quietly rather than with a
traceback."""

import os
import sys


def run(main, *args):
    try:
        status = main(*args)
        sys.stdout.flush()
    except BrokenPipeError:
        # Python flushes stdout once more on the way out; it goes nowhere now.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 1
    sys.exit(status)
