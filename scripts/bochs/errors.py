"""The Bochs road's two kinds of failure."""


class InputError(Exception):
    """Bad input: one line on stderr, exit status 2."""


class RoadError(Exception):
    """Bochs did something the road does not understand: exit status 1."""
