"""The runner's two kinds of trouble that end it before a verdict."""


class InputError(Exception):
    """A usage or input error: one line on stderr, exit status 2."""


class RunnerError(Exception):
    """The runner itself could not carry out the run (exit status 1, no verdict)."""
