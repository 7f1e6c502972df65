#!/usr/bin/env python3
"""Writes the seeds of the value list fuzz target: payloads laid out from
the list's layout (2-byte count, 768-byte descriptors, then per value a
block of the stored size plus 1, or for a BLOB a 9-byte header block and a
block of its bytes). Run from anywhere:
  python3 value_list_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "value_list_corpus")


def block(data):
    return struct.pack("<I", len(data)) + data


def descriptor(name, data_type, stored_size):
    d = bytearray(768)
    struct.pack_into("<H", d, 0, 1)
    d[2] = len(name)
    d[3:3 + len(name)] = name
    d[164] = data_type
    struct.pack_into("<H", d, 169, stored_size)
    return bytes(d)


def value_list(values):
    out = block(struct.pack("<H", len(values)))
    for name, data_type, size, _ in values:
        out += block(descriptor(name, data_type, size))
    for _, data_type, size, value in values:
        if data_type == 3:
            out += block(struct.pack("<BII", 1, len(value), 0)) + block(value)
        else:
            out += block(b"\x01" + value.ljust(size, b"\0"))
    return out


SEEDS = {
    "empty.bin": value_list([]),
    "integer_and_text.bin": value_list([(b"Count", 4, 4, struct.pack("<i", 4711)), (b"Title", 1, 11, b"Hello")]),
    "blob.bin": value_list([(b"Page", 3, 8, b"page bytes" * 20)]),
    "count_too_large.bin": block(struct.pack("<H", 1024)),
    "short_blob.bin": value_list([(b"Page", 3, 8, b"x")])[:-1],
}

os.makedirs(CORPUS, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(CORPUS, name), "wb") as f:
        f.write(data)
