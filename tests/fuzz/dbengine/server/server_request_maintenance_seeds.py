#!/usr/bin/env python3
"""Writes the table-maintenance seeds of the server request fuzz target:
alter, repair and verify, upgrade, empty, optimize, copy, import, export
and the table streams, on cursor 1 (open on "t", see
server_request_cursor_seeds.py), so that the requests are read whole and
refused by the operation without changing the table for the next input.
Run from anywhere:
  python3 server_request_maintenance_seeds.py
"""
import os
import struct

from server_request_cursor_seeds import DIGEST, REQUESTS, block, frame, i32, prefix, u16, u8
from server_request_table_seeds import column, index, settings, text


def layout(cols, indexes):
    return u16(len(cols)) + b"".join(cols) + u8(len(indexes) - 1) + b"".join(indexes) + block(bytes(768))


def stream(signature=DIGEST, rows=1):
    head = signature + struct.pack("<qH", 44500, 2)
    head += bytes([1]) + struct.pack("<H", 21) + bytes([0, 4]) + b"Name"
    head += bytes([6]) + struct.pack("<H", 4) + bytes([0, 3]) + b"Qty"
    row = bytes([1]) + b"s0".ljust(21, b"\0") + bytes([1]) + struct.pack("<i", 9)
    return head + row * rows


def transfer(name, cols):
    return (prefix() + text(name) + u8(ord(",")) + u16(len(cols)) + b"".join(cols) + text(b"yyyy-mm-dd") +
            text(b"hh:mm:ss") + u8(ord(".")) + u8(1) + u8(1))


def main():
    cols = [column(1, b"Name", 1, 20), column(2, b"Qty", 6, 0)]
    idx = [block(bytes(768)), index(b"byName", [1])]
    alter = i32(1) + text(b"t") + settings() + u8(1) + u8(1) + u8(1)
    load = prefix() + i32(len(stream())) + block(stream())
    requests = {
        "maint_alter.bin": frame(480, alter + layout(cols[:1], idx)),
        "maint_alter_default_words.bin": frame(480, i32(1) + text(b"t") + settings(stop_words=(), stop_count=-1) +
                                               u8(0) + u8(0) + u8(0) + layout(cols, idx)),
        "maint_alter_many_columns.bin": frame(480, alter + u16(4000) + block(bytes(768))),
        "maint_alter_short_column.bin": frame(480, alter + u16(1) + block(bytes(300))),
        "maint_repair.bin": frame(490, i32(1) + text(b"t") + u8(0) + u8(0) + u8(1) + u8(1) + u8(1)),
        "maint_verify.bin": frame(490, i32(1) + text(b"t") + u8(1) + u8(0) + u8(0) + u8(0) + u8(0)),
        "maint_repair_short.bin": frame(490, i32(1) + text(b"t") + u8(1)),
        "maint_upgrade.bin": frame(500, i32(1) + text(b"t") + u8(1) + u8(1)),
        "maint_empty.bin": frame(510, i32(1)),
        "maint_optimize.bin": frame(540, i32(1) + text(b"t") + text(b"byName") + u8(1) + u8(1)),
        "maint_copy.bin": frame(550, i32(1) + text(b"Fuzz") + text(b"copy") + u8(1) + u8(0) + u8(0)),
        "maint_import.bin": frame(560, transfer(b"../in.txt", cols)),
        "maint_export.bin": frame(570, transfer(b"out.txt", cols[:1])),
        "maint_export_many_columns.bin": frame(570, prefix() + text(b"x") + u8(44) + u16(65535)),
        "maint_load_bad_signature.bin": frame(580, prefix() + i32(len(stream(bytes(16)))) +
                                              block(stream(bytes(16))) + u8(0) + u8(1) + u8(0)),
        "maint_load_changes_short.bin": frame(580, load + u8(2) + u8(0) + u8(1)),
        "maint_load_size_2_31.bin": frame(580, prefix() + block(struct.pack("<I", 0x80000000))),
        "maint_load_size_past_block.bin": frame(580, prefix() + i32(4096) + block(stream())),
        "maint_save.bin": frame(590, prefix() + u8(1) + u8(1)),
        "maint_save_changes.bin": frame(590, prefix() + u8(2) + u8(0)),
    }
    for name, data in requests.items():
        with open(os.path.join(REQUESTS, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
