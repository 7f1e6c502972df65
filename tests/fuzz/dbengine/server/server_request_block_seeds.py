#!/usr/bin/env python3
"""Writes the record-block seeds of the server request fuzz target (cursor 1
on the table "t", cursor 2 on the table "b" with its BLOB column: see
server_request_fuzzer.cpp) and the matching replies of the remote reply
target. Run from anywhere:
  python3 server_request_block_seeds.py
"""
import os
import struct

from server_request_cursor_seeds import MARK, REPLIES, REQUESTS, block, frame, i32, record, state, u8, u16

# The packed values of "t": Name (presence and 21 bytes), Qty (presence and 4).
T_VALUES = block(b"\x01zz" + bytes(19)) + block(b"\x01" + struct.pack("<i", 9))
B_RECORD = 56


def blob_head(length, present=1):
    return block(struct.pack("<Bi", present, length) + bytes(4))


def b_values(head, data):
    return block(b"\x01bb" + bytes(19)) + head + block(data)


def main():
    mark = block(bytes(MARK))
    rows = block(record() + record(b"n2", 6))
    requests = {
        "block_next.bin": frame(1270, i32(1) + i32(5)),
        "block_next_huge.bin": frame(1270, i32(1) + i32(0x7fffffff)),
        "block_next_negative.bin": frame(1270, i32(1) + i32(-1)),
        "block_prior.bin": frame(1280, i32(1) + i32(2)),
        "block_first.bin": frame(1290, i32(1) + i32(2)),
        "block_last.bin": frame(1300, i32(1) + i32(10)),
        "block_absolute.bin": frame(1310, i32(1) + i32(2) + i32(3)),
        "block_bookmark.bin": frame(1320, i32(1) + i32(1) + mark + u8(1) + i32(2)),
        "block_refresh.bin": frame(1330, i32(1) + i32(2) + rows + block(bytes(2 * MARK))),
        "block_refresh_short.bin": frame(1330, i32(1) + i32(3) + rows + block(bytes(2 * MARK))),
        "block_delete.bin": frame(1360, i32(1) + i32(2) + rows + block(bytes(2 * MARK))),
        "block_delete_huge.bin": frame(1360, i32(1) + i32(0x40000000) + rows),
        "block_add.bin": frame(1340, i32(1) + block(record(b"")) + mark + T_VALUES),
        "block_add_short_value.bin": frame(1340, i32(1) + block(record(b"")) + mark + block(b"\x01zz")),
        "block_update.bin": frame(1350, i32(1) + block(record()) + mark + T_VALUES),
        "block_add_blob.bin": frame(1340, i32(2) + block(bytes(B_RECORD)) + mark +
                                    b_values(blob_head(5), b"hello")),
        "block_add_blob_past_end.bin": frame(1340, i32(2) + block(bytes(B_RECORD)) + mark +
                                             b_values(blob_head(0x7ffffff0), b"x")),
        "block_add_blob_unlike.bin": frame(1340, i32(2) + block(bytes(B_RECORD)) + mark +
                                           b_values(blob_head(3), b"hello")),
        "block_add_blob_negative.bin": frame(1340, i32(2) + block(bytes(B_RECORD)) + mark +
                                             b_values(blob_head(-4), b"")),
    }
    for name, data in requests.items():
        with open(os.path.join(REQUESTS, name), "wb") as f:
            f.write(data)
    replies = {
        # Status, state, two rows and their bookmarks.
        "block_read.bin": frame(0, u16(0) + state() + i32(2) + rows + block(bytes(2 * MARK))),
        "block_read_count_past_rows.bin": frame(0, u16(8706) + state() + i32(9) + rows + block(bytes(2 * MARK))),
        "block_written.bin": frame(0, state() + i32(1) + block(record()) + mark),
        "block_deleted.bin": frame(0, state() + i32(2) + rows),
    }
    for name, data in replies.items():
        with open(os.path.join(REPLIES, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
