#!/usr/bin/env python3
"""Checks every include of the tree against the layout's dependency table.

Each folder of the table may include only the folders its row names, and
what those may include in turn. Inside the fax engine, the database engine
core, the database components, the foundation, the data store and the job
road the sub-folders are layers: a layer may include only the layers below
it. A subsystem's `ui/` and `tools/` sit on top of the subsystem and nothing
else in it includes them.

Tests: `tests/<folder>/` may include what `<folder>` may include, `<folder>`
itself, `tests/support/`, and the test helpers of every folder `<folder>`
may include (`tests/<row>/` at the top holds its subsystem's shared
helpers). The fuzz targets in `tests/fuzz/<folder>/` stand with the tests
of `<folder>`. `tests/support/` and the top of `tests/fuzz/` are shared by
every suite and use the platform layers alone. `bench/` may include
anything.

Usage: dependency_check.py TREE_ROOT
Prints one line per forbidden include (file, line and edge) and exits 1 if
there is any.
"""

import os
import re
import sys

# Each row: the folders it may use directly, as the layout table gives them.
ROWS = {
    "platform": [],
    "faxengine": ["platform"],
    "dbengine/core": ["platform"],
    "dbengine/expr": ["dbengine/core"],
    "dbengine/cursor": ["dbengine/core", "dbengine/expr"],
    "dbengine/sql": ["dbengine/core", "dbengine/expr", "dbengine/cursor"],
    "dbengine/components": ["dbengine/core", "dbengine/expr", "dbengine/cursor", "dbengine/sql"],
    "dbengine/server": ["dbengine/core", "dbengine/expr", "dbengine/cursor", "dbengine/sql"],
    "foundation": ["platform", "faxengine", "dbengine/components"],
    "datastore": ["foundation", "faxengine", "dbengine/components"],
    "jobs": ["datastore", "foundation", "faxengine"],
    "onlinefax": ["jobs", "datastore", "foundation"],
    "archive": ["datastore", "foundation"],
    # "everything above": every row before it in the table
    "ui": ["platform", "faxengine", "dbengine/core", "dbengine/expr", "dbengine/cursor", "dbengine/sql",
           "dbengine/components", "dbengine/server", "foundation", "datastore", "jobs", "onlinefax", "archive"],
    "sharetool": ["platform"],
}
# One main per program: the programs stand on top of everything.
ROWS["apps"] = [row for row in ROWS]

# The layers of a subsystem and the layers each one may use.
LAYERS = {
    "faxengine": {
        "base": [],
        "serial": ["base"],
        "image": ["base"],
        "protocol": ["base", "serial", "image"],
        "components": ["base", "serial", "image", "protocol"],
    },
    "dbengine/core": {
        "base": [],
        "text": ["base"],
        "engine": ["base", "text", "storage"],  # the manager owns the file registries
        "storage": ["base", "text", "engine"],
        "tables": ["base", "text", "engine", "storage"],
        "remote": ["base", "text", "engine", "storage", "tables"],
    },
    "dbengine/components": {
        "engine": [],
        "datasets": ["engine"],
        "query": ["engine", "datasets"],
    },
    "foundation": {
        "texts": [],
        "utils": ["texts"],
        "settings": ["texts", "utils"],
        "conversions": ["texts", "utils", "settings"],
        "modems": ["texts", "utils", "settings"],
        "state": ["texts", "utils", "settings", "conversions", "modems"],
    },
    "datastore": {
        "access": [],
        "tables": ["access"],
        "module": ["access", "tables"],
        "server": ["access", "tables"],
        "maintenance": ["access", "tables"],
    },
    "jobs": {
        "queue": [],
        "modem": ["queue"],
        "mail": ["queue"],
        "delivery": ["queue", "modem", "mail"],
    },
}
# Sub-folders on top of their subsystem: they may use all of it, and only
# their own kind may include them. `ui` is a window library of its own.
TOP_PARTS = ("ui", "tools")

SOURCE_SUFFIXES = (".h", ".hpp", ".hh", ".inc", ".ipp", ".c", ".cc", ".cpp", ".cxx")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def closure(row):
    """The rows `row` may use, directly or through what those use."""
    seen, todo = set(), list(ROWS[row])
    while todo:
        r = todo.pop()
        if r not in seen:
            seen.add(r)
            todo.extend(ROWS[r])
    return seen


CLOSURE = {row: closure(row) for row in ROWS}


class Unit:
    """Where a file stands: its row, its part of the row and whether it is a test.

    `part` is a layer name, "ui" or "tools", or None for the row as a whole
    (rows without layers; the top of `tests/<row>/`)."""

    def __init__(self, kind, row=None, part=None, tests="tests/"):
        self.kind = kind  # "product", "test", "support" (shared test fixtures), "bench"
        self.row = row
        self.part = part
        self.tests = tests  # where its tests stand: "tests/" or "tests/fuzz/"

    def folder(self):
        name = self.row if self.part is None else self.row + "/" + self.part
        return name if self.kind == "product" else self.tests + name


def classify(path):
    """The unit of a tree path ("faxengine/image/ovx_file.h"), or an error text."""
    parts = path.split("/")
    kind, tests = "product", "tests/"
    if parts[0] == "bench":
        return Unit("bench")
    if parts[0] == "tests":
        if len(parts) > 1 and parts[1] == "support":
            return Unit("support")
        if len(parts) > 1 and parts[1] == "fuzz":
            # Fuzz targets stand with the tests of the folder they read for;
            # the replay driver and its helpers at the top are shared fixtures.
            if len(parts) == 3:
                return Unit("support")
            parts, tests = parts[1:], "tests/fuzz/"
        kind, parts = "test", parts[1:]
    # The longest row that the path starts with.
    row = None
    for candidate in ROWS:
        n = candidate.count("/") + 1
        if parts[:n] == candidate.split("/") and len(parts) > n and (row is None or n > row.count("/") + 1):
            row = candidate
    if row is None:
        return "not in a folder of the layout"
    rest = parts[row.count("/") + 1:]
    part = None
    if len(rest) > 1:  # the file sits in a sub-folder
        if rest[0] in TOP_PARTS and row != "ui":
            part = rest[0]
        elif row in LAYERS:
            if rest[0] not in LAYERS[row]:
                return "in '%s', which is no layer of %s" % (rest[0], row)
            part = rest[0]
    elif row in LAYERS and kind == "product":
        return "at the top of %s, outside its layers" % row
    return Unit(kind, row, part, tests)


def product_may_use(src, dst):
    """Whether product unit `src` (or the test of it) may include product unit `dst`."""
    if src.row == dst.row:
        if src.part == dst.part:
            return True
        if dst.part in TOP_PARTS:
            return False  # nothing beneath a subsystem's ui or tools includes them
        if src.part in TOP_PARTS or src.part is None:
            return True  # on top of the subsystem, or the subsystem as a whole
        return dst.part in LAYERS[src.row][src.part]
    if dst.row not in CLOSURE[src.row]:
        return False
    if dst.part == "tools":
        return False
    if dst.part == "ui":
        # Windows of a lower subsystem are for windows only.
        return src.row in ("ui", "apps") or src.part == "ui"
    return True


def edge_error(src_path, dst_path):
    """Why the include of `dst_path` from `src_path` is forbidden, or None."""
    src = classify(src_path)
    if isinstance(src, str):
        return "the including file is " + src
    dst = classify(dst_path)
    if isinstance(dst, str):
        return "the included file is " + dst
    if src.kind == "bench":
        return None
    if dst.kind == "bench":
        return "nothing includes bench"
    if src.kind == "support":
        ok = dst.kind == "support" or (dst.kind == "product" and dst.row == "platform")
        return None if ok else "shared test fixtures use the platform layers alone"
    if src.kind == "product":
        if dst.kind != "product":
            return "product code never includes tests"
        if product_may_use(src, dst):
            return None
        return "%s may not use %s" % (src.folder(), dst.folder())
    # A test: what its folder may use, its folder's own helpers and those of
    # every folder it may use.
    if dst.kind == "support":
        return None
    if dst.kind == "test" and dst.row == src.row and dst.part is None:
        return None  # the shared helpers of its own subsystem
    if product_may_use(src, dst):
        return None
    return "%s may not use %s" % (src.folder(), dst.folder())


def source_files(root):
    """The C and C++ files of the tree, without build folders and hidden ones."""
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "build"
                         and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt")))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def includes(root, path):
    """(line number, included path) of each include written from the tree root."""
    tops = {row.split("/")[0] for row in ROWS} | {"tests", "bench"}
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(2).strip()
            if m.group(1) == '"' or target.split("/")[0] in tops:
                yield number, target


def check(root):
    """Every forbidden include of the tree, as "file:line: from -> to: why" texts."""
    errors = []
    for path in source_files(root):
        for number, target in includes(root, path):
            if "/" not in target:
                errors.append("%s:%d: includes \"%s\": includes are written from the tree root"
                              % (path, number, target))
                continue
            why = edge_error(path, target)
            if why:
                errors.append("%s:%d: %s -> %s: %s" % (path, number, os.path.dirname(path),
                                                       os.path.dirname(target), why))
    return errors


def main(argv):
    if len(argv) != 2:
        print("usage: dependency_check.py TREE_ROOT", file=sys.stderr)
        return 2
    errors = check(argv[1])
    for e in errors:
        print(e)
    if errors:
        print("%d include(s) the dependency table does not allow" % len(errors))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
