#!/usr/bin/env python3
"""Writes the seeds of the remote reply fuzz target: replies laid out from
the message layout (digest, total, compression byte, code, payload size,
payload, padding), some compressed, one enciphered with the default key by
openssl's Blowfish-CBC. Run from anywhere:
  python3 remote_reply_seeds.py
"""
import hashlib
import os
import struct
import subprocess
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "remote_reply_corpus")
DIGEST = hashlib.md5(b"Orvane Database Engine").digest()
KEY = hashlib.md5(b"quorndimple").digest()


def block(data):
    return struct.pack("<I", len(data)) + data


def frame(code, payload, level=0, configured=None):
    configured = level if configured is None else configured
    comp = level if level == configured else level + 10 * configured
    body = zlib.compress(payload, level) if level else payload
    total = (27 + len(body) + 7) // 8 * 8
    out = DIGEST + struct.pack("<IBHI", total, comp, code, len(body)) + body
    return out + bytes(total - len(out))


def encipher(message):
    run = message[20:-4]
    out = subprocess.run(["openssl", "enc", "-bf-cbc", "-provider", "legacy", "-provider", "default", "-nopad",
                          "-K", KEY.hex(), "-iv", "0000000000000000"], input=run, capture_output=True,
                         check=True).stdout
    return message[:20] + out + message[-4:]


def main():
    os.makedirs(CORPUS, exist_ok=True)
    strings = b"".join(block(s) for s in [b"ann", b"faxdb", b"orders", b"", b"", b"no such table", b"", b""])
    seeds = {
        "empty.bin": frame(0, b""),
        "value.bin": frame(0, block(struct.pack("<i", 1234))),
        "strings_level1.bin": frame(0, block(struct.pack("<i", 3)) + block(b"a") + block(b"bc") + block(b""), 1, 6),
        "small_level0.bin": frame(0, block(b"x" * 10), 0, 6),
        "big_level6.bin": frame(0, block(bytes(range(256)) * 20), 6),
        "error_context.bin": frame(11276, strings + struct.pack("<IIII", 4, 3, 4, 9)),
        "callback_password.bin": frame(11284, block(struct.pack("<H", 0))),
        "callback_procedure.bin": frame(11284, block(struct.pack("<H", 7)) + block(b"copying") +
                                        block(struct.pack("<H", 40)) + block(b"\0")),
        "enciphered.bin": encipher(frame(0, block(b"secret reply"))),
        "block_past_data.bin": frame(0, struct.pack("<I", 20) + b"abcde"),
    }
    for name, data in seeds.items():
        with open(os.path.join(CORPUS, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
