#!/usr/bin/env python3
"""Writes the seeds of the remote column definitions fuzz target: column
images laid out as the descriptor (number, name, type, offset; the
calculated flag at 480, the origin at 486, 587, 589, 591), the calculated
ones followed by a tree block taken from the expression wire corpus. Run
from anywhere:
  python3 remote_columns_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "remote_columns_corpus")
TREES = os.path.join(HERE, "..", "expr", "expr_wire_corpus")


def block(data):
    return struct.pack("<I", len(data)) + data


def short(text, capacity):
    data = text.encode("cp1252")[:capacity]
    return bytes([len(data)]) + data + bytes(capacity - len(data))


def image(number, name, data_type, offset, calculated=False, origin="", origin_db=""):
    d = bytearray(768)
    d[0:2] = struct.pack("<H", number)
    d[2:63] = short(name, 60)
    d[164] = data_type
    d[172:174] = struct.pack("<H", offset)
    d[480] = 1 if calculated else 0
    d[486:587] = short(origin, 100)
    d[587:589] = struct.pack("<H", number)
    d[589:591] = struct.pack("<h", number)
    d[591:692] = short(origin_db, 100)
    return bytes(d)


def tree(name):
    with open(os.path.join(TREES, name), "rb") as f:
        data = f.read()
    return block(struct.pack("<i", len(data))) + block(data)


def main():
    os.makedirs(CORPUS, exist_ok=True)
    stored = block(image(1, "Name", 1, 25, origin="two.Name", origin_db="Shared"))
    seeds = {
        "stored.bin": b"\0" + stored,
        "computed.bin": b"\0" + stored + block(image(2, "Twice", 6, 47, True)) + tree("functions.bin"),
        "computed_old_kinds.bin": b"\1" + block(image(1, "Old", 6, 25, True)) + tree("old_kinds.bin"),
        "computed_no_tree.bin": b"\0" + block(image(1, "None", 6, 25, True)) + block(struct.pack("<i", 0)),
        "computed_size_past_block.bin": b"\0" + block(image(1, "Cut", 6, 25, True)) +
                                        block(struct.pack("<i", 9000)) + block(b"\0" * 10),
    }
    for name, data in seeds.items():
        with open(os.path.join(CORPUS, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
