#!/usr/bin/env python3
"""Writes the BLOB and full-text seeds of the server request fuzz target
(cursor 2 on the table "b", record size 56, the BLOB column 2 at byte 47,
with handle 1 open on a new record: see server_request_fuzzer.cpp) and the
matching replies of the remote reply target. Run from anywhere:
  python3 server_request_blob_seeds.py
"""
import os
import struct

from server_request_cursor_seeds import MARK, REPLIES, REQUESTS, block, frame, i32, u16, u8

RECORD = 56
# Cursor 2 before its first row.
PREFIX = i32(2) + block(bytes(MARK)) + u8(1) + u8(0)
BLOB_AT = 47


def record(ref=-1, data=True):
    r = bytearray(RECORD)
    r[25] = 1
    r[26:28] = b"b1"
    r[BLOB_AT] = 1 if data else 0
    r[BLOB_AT + 1:BLOB_AT + 5] = struct.pack("<i", ref)
    return block(bytes(r))


def on_column(rest, ref=-1):
    return i32(2) + u16(2) + record(ref) + rest


def main():
    requests = {
        "blob_open.bin": frame(640, i32(2) + u16(2) + record(0, False) + u8(2) + u8(0) + u8(0)),
        "blob_open_not_blob.bin": frame(640, i32(2) + u16(1) + record(0, False) + u8(1) + u8(0) + u8(0)),
        "blob_open_stale_handle.bin": frame(640, on_column(u8(2) + u8(0) + u8(0), -9)),
        "blob_free.bin": frame(650, on_column(u8(0))),
        "blob_free_all.bin": frame(660, i32(2) + u8(1)),
        "blob_get.bin": frame(670, on_column(i32(0) + i32(10) + u8(0))),
        "blob_get_huge.bin": frame(670, on_column(i32(0) + i32(0x7fffffff) + u8(0))),
        "blob_get_negative.bin": frame(670, on_column(i32(-5) + i32(-1) + u8(0))),
        "blob_put.bin": frame(680, on_column(i32(3) + i32(4) + block(b"abcd") + u8(0))),
        "blob_put_huge.bin": frame(680, on_column(i32(0) + i32(0x7ffffff0) + block(b"x") + u8(0))),
        "blob_put_far.bin": frame(680, on_column(i32(0x7ffffff0) + i32(1) + block(b"x") + u8(0))),
        "blob_put_unlike_size.bin": frame(680, on_column(i32(0) + i32(9) + block(b"abc") + u8(0))),
        "blob_truncate.bin": frame(690, on_column(i32(2) + u8(0))),
        "blob_truncate_huge.bin": frame(690, on_column(i32(0x7ffffff0) + u8(0))),
        "blob_size.bin": frame(700, on_column(u8(0))),
        "blob_size_no_handle.bin": frame(700, on_column(u8(0), -7)),
        "text_params.bin": frame(710, i32(1)),
        "blob_append_changed.bin": frame(270, PREFIX + record() + u8(0) +
                                         i32(1) + i32(1) + u8(0) + i32(5) + block(b"hello")),
        "blob_append_unknown_handle.bin": frame(270, PREFIX + record() +
                                                u8(0) + i32(1) + i32(42) + u8(0) + i32(1) + block(b"x")),
        "blob_append_many.bin": frame(270, PREFIX + record() + u8(0) +
                                      i32(0x7fffffff)),
    }
    for name, data in requests.items():
        with open(os.path.join(REQUESTS, name), "wb") as f:
            f.write(data)
    replies = {
        # The record, the size and the bytes of a 10-byte BLOB.
        "blob_opened.bin": frame(0, record() + i32(10) + block(b"ABCDEFGHIJ")),
        "blob_opened_empty.bin": frame(0, record(-1, False) + i32(0) + block(b"")),
        "blob_opened_size_past_end.bin": frame(0, record() + i32(0x7fffffff) + block(b"AB")),
        "blob_piece.bin": frame(0, i32(3) + block(b"HIJ")),
        "blob_put_record.bin": frame(0, record()),
        "text_params.bin": frame(0, i32(2) + block(b"a") + block(b"the") + block(b" ,") + block(b"abc")),
        "text_params_no_list.bin": frame(0, i32(-1) + block(b"") + block(b"")),
    }
    for name, data in replies.items():
        with open(os.path.join(REPLIES, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
