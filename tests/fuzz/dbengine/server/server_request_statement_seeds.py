#!/usr/bin/env python3
"""Writes the statement-request seeds of the server request fuzz target (the
fuzz target creates statement 1 on database 1 and prepares on it
"SELECT Name, Qty FROM t WHERE Qty > ?" before each input, whose result
cursor becomes cursor 3). Run from anywhere:
  python3 server_request_statement_seeds.py
"""
import os
import struct

from server_request_cursor_seeds import REQUESTS, block, frame, i32, u8, u16


def text(sql):
    data = sql.encode() + b"\0"
    return i32(len(data)) + block(data)


def prepare(sql, live=0, rows=-1):
    return frame(800, i32(1) + text(sql) + u8(live) + i32(rows) + i32(1) + i32(1))


def descriptor(number, kind, size):
    d = bytearray(768)
    d[0:2] = struct.pack("<H", number)
    d[164] = kind
    d[166:168] = struct.pack("<H", size)
    d[169:171] = struct.pack("<H", size)
    return bytes(d)


def values(*params):
    """A value list of (type, size, slot) and, for a BLOB, its bytes."""
    out = u16(len(params))
    for n, (kind, size, _) in enumerate(params, 1):
        out += block(descriptor(n, kind, size))
    for kind, size, slot in params:
        out += block(slot)
        if kind == 3:
            out += block(b"memo text")
    return out


def execute(params, plan=1):
    return frame(810, i32(1) + params + u8(plan) + u8(1) + u8(0) + u8(0))


def main():
    integer = (6, 4, b"\x01" + struct.pack("<i", 1))
    requests = {
        "statement_create.bin": frame(790, i32(1)),
        "statement_create_unknown_db.bin": frame(790, i32(9)),
        "statement_prepare_live.bin": prepare("SELECT * FROM t WHERE Name > 'n0'", live=1),
        "statement_prepare_view.bin": prepare("SELECT Qty, Qty * 2 AS Twice FROM t", live=1),
        "statement_prepare_update.bin": prepare("UPDATE t SET Qty = Qty + ? WHERE Name = ?"),
        "statement_prepare_error.bin": prepare("SELECT Nope FROM t"),
        "statement_prepare_huge_length.bin": frame(800, i32(1) + i32(0x7ffffff0) + block(b"SELECT") + u8(0) +
                                                   i32(-1)),
        "statement_prepare_no_zero.bin": frame(800, i32(1) + i32(8) + block(b"SELECT 1") + u8(0) + i32(-1)),
        "statement_execute.bin": execute(values(integer)),
        "statement_execute_none.bin": execute(u16(0)),
        "statement_execute_blob.bin": execute(values(integer, (3, 8, b"\x01" + bytes(8)))),
        "statement_execute_short_value.bin": execute(u16(1) + block(descriptor(1, 6, 4)) + block(b"\x01")),
        "statement_execute_many.bin": execute(u16(1023) + block(descriptor(1, 6, 4))),
        "statement_execute_wide_value.bin": execute(values((1, 60000, b"\x01" + b"x" * 100))),
        "statement_free.bin": frame(820, i32(1)),
        "statement_free_unknown.bin": frame(820, i32(5)),
        "statement_save.bin": frame(830, i32(1) + block(b"Fuzz") + block(b"saved") + u8(1)),
        "statement_save_escape.bin": frame(830, i32(1) + block(b"Fuzz") + block(b"../escaped") + u8(0)),
        "statement_result_next.bin": frame(250, i32(3) + block(bytes(4)) + u8(1) + u8(0) + i32(5)),
        "statement_result_free.bin": frame(170, i32(3)),
    }
    for name, data in requests.items():
        with open(os.path.join(REQUESTS, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
