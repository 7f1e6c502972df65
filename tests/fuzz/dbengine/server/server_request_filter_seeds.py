#!/usr/bin/env python3
"""Writes the filter seeds of the server request fuzz target (cursor 1 on
the table "t": Name string 20, Qty integer; see server_request_fuzzer.cpp)
and the matching replies of the remote reply target. Run from anywhere:
  python3 server_request_filter_seeds.py
"""
import os
import struct

from server_request_cursor_seeds import MARK, RECORD, REPLIES, REQUESTS, block, frame, i32, u8, u16

PREFIX = i32(1) + block(bytes(MARK)) + u8(1) + u8(0)
EXPR_BINARY, EXPR_COLUMN, EXPR_CONSTANT = 2, 5, 6
OP_EQUAL, OP_GREATER = 3, 5
FIELD_STRING, FIELD_BOOLEAN, FIELD_INTEGER = 1, 4, 6


def node(kind, op=0, text=b"", name=b"", value=b"", data_type=0, left=False, right=False, is_null=0):
    """One record of the tree's wire form (nineteen blocks)."""
    fixed = lambda fmt, v: block(struct.pack(fmt, v))
    return (block(text) + fixed("<B", kind) + fixed("<B", op) + fixed("<B", 0) + block(name) +
            fixed("<H", 0) + fixed("<i", len(value)) + block(value) + fixed("<B", is_null) +
            fixed("<i", 0) + fixed("<B", 0) + fixed("<B", 0) + fixed("<B", data_type) + fixed("<B", 0) +
            fixed("<B", 0) + fixed("<i", 1 if left else 0) + fixed("<i", 1 if right else 0) +
            fixed("<i", 0) + fixed("<i", 0))


def comparison(column, constant):
    return (node(EXPR_BINARY, OP_GREATER, b">", data_type=FIELD_BOOLEAN, value=bytes(2), left=True, right=True) +
            column + constant)


QTY = node(EXPR_COLUMN, text=b"Qty", name=b"Qty", data_type=FIELD_INTEGER, value=bytes(4))
NAME = node(EXPR_COLUMN, text=b"Name", name=b"Name", data_type=FIELD_STRING, value=bytes(21))
FIVE = node(EXPR_CONSTANT, text=b"5", data_type=FIELD_INTEGER, value=struct.pack("<i", 5))
UNKNOWN = node(EXPR_COLUMN, text=b"Nope", name=b"Nope", data_type=FIELD_INTEGER, value=bytes(4))


def add(tree, size=None, spare=b""):
    return frame(720, i32(1) + i32(len(tree) if size is None else size) + block(tree) + u8(1) + u8(0) + spare +
                 u8(1))


def main():
    good = comparison(QTY, FIVE)
    requests = {
        "filter_add_expr.bin": add(good),
        "filter_add_text_vs_integer.bin": add(comparison(NAME, FIVE)),
        "filter_add_unknown_column.bin": add(comparison(UNKNOWN, FIVE)),
        "filter_add_not_boolean.bin": add(QTY),
        "filter_add_size_unlike_block.bin": add(good, len(good) + 9),
        "filter_add_huge_size.bin": add(good, 0x7fffffff),
        "filter_add_truncated_tree.bin": add(good[:-20]),
        "filter_add_trailing_bytes.bin": add(good + b"\0\0\0\0"),
        "filter_add_callback.bin": frame(730, i32(1) + u8(1) + u8(1)),
        "filter_activate_all.bin": frame(750, PREFIX + i32(0)),
        "filter_activate_unknown.bin": frame(750, PREFIX + i32(17)),
        "filter_deactivate.bin": frame(760, PREFIX + i32(1)),
        "filter_drop_all.bin": frame(740, PREFIX + i32(0)),
        "filter_optimize_level.bin": frame(770, i32(1) + i32(1)),
    }
    for name, data in requests.items():
        with open(os.path.join(REQUESTS, name), "wb") as f:
            f.write(data)
    replies = {
        # A filter handle and its level; a handle alone (a callback filter).
        "filter_added.bin": frame(0, i32(1) + u8(2)),
        "filter_added_short.bin": frame(0, i32(1)),
        # Kind 1: a record, the value for the filter, the cursor's handle.
        "filter_question.bin": frame(11284, u16(1) + block(bytes(RECORD)) + i32(3) + i32(1)),
        "filter_question_short_record.bin": frame(11284, u16(1) + block(bytes(7)) + i32(3)),
    }
    for name, data in replies.items():
        with open(os.path.join(REPLIES, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
