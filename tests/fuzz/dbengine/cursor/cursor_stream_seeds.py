#!/usr/bin/env python3
"""Writes the change-stream (mode 2) seeds of the stream fuzz target.

Each seed is the target's first byte (mode 2, and the error callback's
answer: 2 none, 5 skip, 8 retry once, 11 abort) and a stream for the table
"t" of three rows: Code, Name and Memo by name. Run from anywhere:
  python3 cursor_stream_seeds.py
"""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "cursor_stream_corpus")
DIGEST = hashlib.md5(b"Orvane Database Engine").digest()
FIELD_STRING, FIELD_BLOB, FIELD_INTEGER = 1, 3, 6
NAME_SIZE = 21
COLUMNS = [(FIELD_INTEGER, 4, "Code"), (FIELD_STRING, NAME_SIZE, "Name"), (FIELD_BLOB, 8, "Memo")]


def head(version=44500):
    out = DIGEST + struct.pack("<qH", version, len(COLUMNS))
    for kind, size, name in COLUMNS:
        out += bytes([kind]) + struct.pack("<H", size) + b"\0" + bytes([len(name)]) + name.encode()
    return out


def record(link, status, code, name, memo, version=44500, record_id=0):
    out = struct.pack("<ii", link, record_id)
    if version >= 41800:
        out += bytes(range(16))
    out += bytes([status])
    out += b"\1" + struct.pack("<i", code)
    out += b"\1" + name.encode().ljust(NAME_SIZE, b"\0")
    if memo is None:
        out += b"\0"
    else:
        out += b"\1" + struct.pack("<i", len(memo)) + memo.encode()
    return out


SEEDS = {
    "mode2_changes.bin": (2, head() + record(2, 3, 2, "changed", "changed memo") + record(3, 1, 3, "row", None)
                          + record(0, 3, 4, "inserted", "a new memo") + record(0, 1, 5, "gone again", "g" * 600)),
    "mode2_skip.bin": (5, head() + record(9, 1, 9, "none", None) + record(-1, 3, 1, "none", "x")
                       + record(3, 1, 3, "row", None) + record(3, 1, 3, "row", None)
                       + record(0, 0, 6, "after", None)),
    "mode2_retry.bin": (8, head() + record(7, 3, 7, "none", "y") + record(0, 3, 8, "after", None)),
    "mode2_abort.bin": (11, head() + record(8, 1, 8, "none", None) + record(0, 3, 9, "never", None)),
    "mode2_old_version.bin": (5, head(41000) + record(1, 3, 1, "old", "no hash", 41000)),
}

for name, (first, stream) in SEEDS.items():
    with open(os.path.join(CORPUS, name), "wb") as f:
        f.write(bytes([first]) + stream)
