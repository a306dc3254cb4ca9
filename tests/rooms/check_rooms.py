#!/usr/bin/env python3
"""Checks that each room of hvsim/ includes only its own files and the rooms it links.

The links are read from hvsim/CMakeLists.txt, one `hvsim_room(NAME LINKS...)` line a room,
so that what a room may include is written once, where the build enforces it for the
symbols; this check holds the headers to the same lines. The program (hvsim/program/) may
include every room. Usage: check_rooms.py SOURCE_DIR [ROOM FILE]: with ROOM and FILE, FILE
is checked as if it were one of ROOM's files too (the check's own test)."""

import os
import re
import sys


def room_links(cmake):
    links = {}
    for m in re.finditer(r"^hvsim_room\((\w+)([^)]*)\)", cmake, re.M):
        links[m.group(1)] = re.findall(r"\bhvsim_(\w+)", m.group(2))
    return links


def reachable(room, links):
    seen, todo = set(), [room]
    while todo:
        r = todo.pop()
        if r not in seen:
            seen.add(r)
            todo.extend(links.get(r, []))
    return seen


def main(argv):
    source = argv[1]
    with open(os.path.join(source, "hvsim", "CMakeLists.txt")) as f:
        links = room_links(f.read())
    if len(links) < 2:
        print("check_rooms: no hvsim_room lines in hvsim/CMakeLists.txt")
        return 1
    files = []
    for room in links:
        top = os.path.join(source, "hvsim", room)
        for folder, _, names in os.walk(top):
            files += [(room, os.path.join(folder, n)) for n in sorted(names)
                      if n.endswith((".h", ".cpp"))]
    if len(argv) == 4:
        files.append((argv[2], argv[3]))
    problems = 0
    for room, path in files:
        allowed = reachable(room, links)
        with open(path) as f:
            for number, line in enumerate(f, 1):
                m = re.match(r'\s*#\s*include\s+"hvsim/(\w+)/', line)
                if m and m.group(1) not in allowed:
                    print("%s:%d: room %s includes hvsim/%s/, which it does not link" %
                          (os.path.relpath(path, source), number, room, m.group(1)))
                    problems += 1
    if problems:
        return 1
    print("check_rooms: %d files of %d rooms include only what they link" %
          (len(files), len(links)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
