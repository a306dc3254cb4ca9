"""What the tools learnt from a file, kept under build/tools-cache by the SHA-256 of the
file's bytes: the same kernel or image read again costs neither pyelftools' import (about
half a run's fixed cost in Python) nor objdump. A record is found only for the very bytes it
was made from; one that cannot be read or written is as if there were none."""

import hashlib
import json
import os
import tempfile

from .paths import BUILD

FOLDER = os.path.join(BUILD, "tools-cache")
VERSION = 1  # of the records' layout: a record of another layout is not read


def key(data):
    return hashlib.sha256(data).hexdigest()


def load(digest):
    try:
        with open(os.path.join(FOLDER, digest + ".json")) as f:
            record = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(record, dict) or record.get("version") != VERSION:
        return None
    return record


def store(digest, record):
    try:
        os.makedirs(FOLDER, exist_ok=True)
        (fd, temporary) = tempfile.mkstemp(dir=FOLDER, suffix=".tmp")
        with os.fdopen(fd, "w") as f:
            json.dump(dict(record, version=VERSION), f)
        os.replace(temporary, os.path.join(FOLDER, digest + ".json"))
    except OSError:
        pass
