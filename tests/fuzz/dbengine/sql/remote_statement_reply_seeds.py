#!/usr/bin/env python3
"""Writes the seeds of the remote statement reply fuzz target: a version
byte, a flags byte (bit 0 live, bit 1 plan), then replies, each a 2-byte
code, a 4-byte payload length and the payload's blocks. Run from anywhere:
  python3 remote_statement_reply_seeds.py
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "remote_statement_reply_corpus")
sys.path.insert(0, os.path.join(HERE, "..", "server"))
from server_request_cursor_seeds import block, i32, u8, u16  # noqa: E402


def f64(v):
    return block(struct.pack("<d", v))


def reply(payload, code=0):
    return struct.pack("<HI", code, len(payload)) + payload


def prepared(kind, live=0, star=0, params=1, rest=b""):
    return reply(u8(kind) + u8(live) + u8(live) + u8(star) + i32(params) + rest)


def executed(rows=1, plan=b"", rest=b""):
    return reply(f64(0.5) + i32(rows) + (i32(len(plan)) + block(plan) if plan else b"") + rest)


def state(mark=5):
    return (i32(1) + i32(1) + i32(3) + i32(3) + i32(0) + f64(46000.5) + i32(3) + block(bytes(mark)) + u8(0) +
            u8(0))


def description():
    """A table description of zeros: its field count is refused."""
    return u8(0) + u8(0) + block(bytes(512)) + block(b"") + block(bytes(768)) + block(bytes(512)) + \
        block(bytes(768)) * 3 + block(bytes(512))


def identity(handle=2, name=b"result"):
    return i32(handle) + block(name) + u8(0) + u8(0) + u8(1) + u8(0)


def main():
    created = reply(i32(3))
    freed = reply(b"")
    seeds = {
        "update.bin": bytes([0, 2]) + created + prepared(3, rest=block(b"items")) +
        executed(5, b"plan text") + executed(6, b"x") + reply(b"") + freed,
        "old_server.bin": bytes([3, 2]) + created + prepared(2, rest=b"") + executed() + executed() + freed,
        "start_transaction.bin": bytes([0, 0]) + created + prepared(18, params=0, rest=block(b"")) +
        executed(0, rest=i32(2) + block(b"items") + block(b"jobs")) +
        executed(0, rest=i32(0x7fffffff)) + freed,
        "callbacks.bin": bytes([0, 0]) + created + prepared(2, rest=block(b"items")) +
        reply(u16(3) + u16(40) + u8(0), 11284) + reply(u16(5) + block(b"line"), 11284) +
        reply(u16(6) + u8(1) + block(b"Qty") + u8(1) + u8(0), 11284) + reply(u16(99), 11284) +
        executed() + freed,
        "select_canned.bin": bytes([0, 0]) + created +
        prepared(1, rest=identity() + description() + state() + u8(0)) +
        executed(3, rest=state()) + executed(3, rest=state()) + freed,
        "select_live.bin": bytes([0, 1]) + created +
        prepared(1, live=1, rest=block(b"Shared") + i32(1) + identity(4, b"items") + description() + state() +
                 u8(0) + u16(1) + block(bytes(768))) +
        executed(3, rest=state()) + freed,
        "error.bin": bytes([0, 0]) + created + reply(i32(1) + block(b"x"), 11949) + freed,
        "short.bin": bytes([0, 0]) + created + reply(u8(1)),
    }
    for name, data in seeds.items():
        with open(os.path.join(CORPUS, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
