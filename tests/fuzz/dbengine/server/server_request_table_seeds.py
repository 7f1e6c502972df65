#!/usr/bin/env python3
"""Writes the table-request seeds of the server request fuzz target: the
header and size of cursor 1's table, creating, deleting and renaming
tables, and adding and deleting indexes (see server_request_cursor_seeds.py
for what the target opens first). Run from anywhere:
  python3 server_request_table_seeds.py
"""
import os
import struct

from server_request_cursor_seeds import REQUESTS, block, frame, i32, prefix, u16, u8


def text(s):
    return block(s)


def column(number, name, kind, size):
    d = bytearray(768)
    d[0:2] = struct.pack("<H", number)
    d[2] = len(name)
    d[3:3 + len(name)] = name
    d[164] = kind
    d[166:168] = struct.pack("<H", size)
    return block(bytes(d))


def index(name, fields, unique=1):
    d = bytearray(768)
    d[0] = len(name)
    d[1:1 + len(name)] = name
    for i, f in enumerate(fields):
        d[259 + 2 * i:261 + 2 * i] = struct.pack("<H", f)
    d[128] = unique
    d[130] = len(fields)
    return block(bytes(d))


def settings(stop_words=(b"the", b"a"), stop_count=None):
    count = len(stop_words) if stop_count is None else stop_count
    return (i32(0) + u16(1) + u16(0) + u8(0) + text(b"") + text(b"desc") + i32(4096) + i32(512) + i32(-1) +
            i32(count) + b"".join(text(w) for w in stop_words) + text(b"") + text(b""))


def create(name, cols, indexes, **kw):
    return (i32(1) + text(name) + u8(0) + settings(**kw) + u8(0) + u16(len(cols)) + b"".join(cols) +
            u8(len(indexes) - 1) + b"".join(indexes) + block(bytes(768)))


def main():
    cols = [column(1, b"Name", 1, 20), column(2, b"Qty", 6, 0)]
    idx = [block(bytes(768)), index(b"byName", [1])]
    requests = {
        "table_header.bin": frame(440, i32(1) + text(b"t")),
        "table_size.bin": frame(451, i32(1)),
        "table_create.bin": frame(470, create(b"made", cols, idx)),
        "table_create_parent.bin": frame(470, create(b"../made", cols, idx)),
        "table_create_many_columns.bin": frame(470, i32(1) + text(b"m") + u8(0) + settings() + u8(0) +
                                               u16(65535) + block(bytes(768))),
        "table_create_many_words.bin": frame(470, i32(1) + text(b"m") + u8(0) +
                                         settings(stop_words=(), stop_count=0x7fffffff)),
        "table_create_many_indexes.bin": frame(470, i32(1) + text(b"m") + u8(0) + settings() + u8(0) +
                                           u16(2) + b"".join(cols) + u8(255)),
        "table_delete.bin": frame(520, i32(1) + text(b"t")),
        "table_rename.bin": frame(530, i32(1) + text(b"t") + text(b"t2")),
        "index_add_primary.bin": frame(600, prefix() + index(b"", [1]) + u8(1) + u8(1)),
        "index_add.bin": frame(610, prefix() + index(b"byQty", [2], 0) + u8(0) + u8(0)),
        "index_add_short.bin": frame(610, prefix() + block(bytes(100)) + u8(0) + u8(0)),
        "index_delete.bin": frame(620, prefix() + text(b"byName")),
        "index_delete_all.bin": frame(630, prefix()),
    }
    for name, data in requests.items():
        with open(os.path.join(REQUESTS, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
