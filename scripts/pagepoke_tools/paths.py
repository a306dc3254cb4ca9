"""Where the package stands in the source tree, and the Debian library folder it reads
pyelftools from."""

import os
import sys

PACKAGE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.dirname(PACKAGE)
SOURCE = os.path.dirname(SCRIPTS)
BUILD = os.path.join(SOURCE, "build")

# The commands run Debian's /usr/bin/python3 without site (it costs start-up time that
# plain QEMU does not pay), so Debian's own package folder, where python3-pyelftools
# lives, is added by hand; gdb's Python has it already.
DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"
if DEBIAN_PACKAGES not in sys.path and os.path.isdir(DEBIAN_PACKAGES):
    sys.path.append(DEBIAN_PACKAGES)
