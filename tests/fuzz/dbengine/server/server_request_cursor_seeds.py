#!/usr/bin/env python3
"""Writes the cursor-request seeds of the server request fuzz target (the
fuzz target opens cursor 1 on the table "t" before each input: record size
56, bookmark 5 bytes on the primary index, 22 on byName) and the cursor
replies of the remote reply target. Run from anywhere:
  python3 server_request_cursor_seeds.py
"""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
REQUESTS = os.path.join(HERE, "server_request_corpus")
REPLIES = os.path.join(HERE, "..", "core", "remote", "remote_reply_corpus")
DIGEST = hashlib.md5(b"Orvane Database Engine").digest()
RECORD = 56
MARK = 5


def block(data):
    return struct.pack("<I", len(data)) + data


def i32(v):
    return block(struct.pack("<i", v))


def u8(v):
    return block(struct.pack("<B", v))


def u16(v):
    return block(struct.pack("<H", v))


def frame(code, payload):
    total = (27 + len(payload) + 7) // 8 * 8
    out = DIGEST + struct.pack("<IBHI", total, 0, code, len(payload)) + payload
    return out + bytes(total - len(out))


def prefix(bof=1, eof=0, mark=MARK):
    return i32(1) + block(bytes(mark)) + u8(bof) + u8(eof)


def record(name=b"n1", qty=5):
    r = bytearray(RECORD)
    r[25] = 1
    r[26:26 + len(name)] = name
    r[47] = 1
    r[48:52] = struct.pack("<i", qty)
    return bytes(r)


def state(mark=MARK):
    return (i32(1) + i32(1) + i32(3) + i32(3) + i32(0) + block(struct.pack("<d", 46000.5)) + i32(3) +
            block(bytes(mark)) + u8(0) + u8(0))


def main():
    requests = {
        "cursor_create.bin": frame(140, i32(1)),
        "cursor_open_again.bin": frame(150, i32(1) + block(b"t") + u8(0) + u8(0)),
        "cursor_close.bin": frame(160, i32(1)),
        "cursor_free.bin": frame(170, i32(1)),
        "cursor_setindexname.bin": frame(180, prefix() + block(b"byName")),
        "cursor_begin.bin": frame(190, i32(1)),
        "cursor_end.bin": frame(200, i32(1)),
        "cursor_recno.bin": frame(210, i32(1) + i32(2)),
        "cursor_current_lock.bin": frame(230, prefix(0) + block(record()) + u8(1)),
        "cursor_next_ten.bin": frame(250, prefix() + i32(10)),
        "cursor_prior_huge.bin": frame(260, prefix(0, 1) + i32(0x7fffffff)),
        "cursor_append.bin": frame(270, prefix() + block(record(b"n9")) + u8(1) + i32(0)),
        "cursor_append_blobs.bin": frame(270, prefix() + block(record(b"n8")) + u8(1) + i32(1000000)),
        "cursor_modify.bin": frame(280, prefix(0) + block(record()) + u8(1) + u8(1) + i32(0)),
        "cursor_delete_short.bin": frame(290, prefix(0) + block(record()[:20]) + u8(1)),
        "cursor_cancel.bin": frame(300, i32(1)),
        "cursor_flush.bin": frame(310, i32(1) + u8(1) + u8(0) + u8(1) + u8(1) + u8(0)),
        "cursor_flushos.bin": frame(320, i32(1)),
        "cursor_refresh.bin": frame(330, prefix()),
        "cursor_bookmark.bin": frame(340, i32(1) + block(bytes(MARK)) + u8(1) + u8(0)),
        "cursor_find.bin": frame(350, prefix() + block(bytes(MARK)) + i32(0) + u8(1) + u16(0) + u8(1)),
        "cursor_locate.bin": frame(360, prefix() + u16(1) + block(struct.pack("<H", 1) + bytes(254)) +
                                   block(record()) + u8(0) + u16(0) + u8(1)),
        "cursor_locate_many.bin": frame(360, prefix() + u16(60000) + block(bytes(256)) + block(record()) + u8(1) +
                                        u16(3) + u8(0)),
        "cursor_setrange.bin": frame(370, prefix() + block(bytes(MARK)) + i32(0) + block(b"\xff" * MARK) + i32(0)),
        "cursor_resetrange.bin": frame(380, prefix()),
        "cursor_locktable.bin": frame(390, i32(1)),
        "cursor_unlocktable.bin": frame(400, i32(1)),
        "cursor_unlockrecord.bin": frame(410, prefix() + i32(1)),
        "cursor_semaphore.bin": frame(420, i32(1) + i32(7)),
        "cursor_unsemaphore.bin": frame(430, i32(1) + i32(7)),
        "cursor_unknown_handle.bin": frame(190, i32(77)),
    }
    for name, data in requests.items():
        with open(os.path.join(REQUESTS, name), "wb") as f:
            f.write(data)
    replies = {
        "cursor_state.bin": frame(0, state()),
        "cursor_next_groups.bin": frame(0, (u16(0) + state() + block(record())) * 2 + u16(8706) + state() +
                                        block(bytes(RECORD))),
        "cursor_open.bin": frame(0, u8(0) + u8(0) + block(bytes(512)) + block(b"") + block(bytes(768)) * 2 +
                                 block(bytes(512)) + block(bytes(768)) * 3 + block(bytes(512)) + state() + u8(0)),
        "cursor_found.bin": frame(0, u8(1) + state() + block(record())),
    }
    for name, data in replies.items():
        with open(os.path.join(REPLIES, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
