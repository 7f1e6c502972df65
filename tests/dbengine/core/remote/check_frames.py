#!/usr/bin/env python3
"""Checks remote message frames written by the codec tests, from the message
layout alone: struct for the header, hashlib for the digest, zlib for the
payloads and openssl's Blowfish-CBC for the enciphered run.

usage: check_frames.py FOLDER SIGNATURE
Prints one "<check> ok" line per group found; exits 1 on the first mismatch.
"""
import glob
import hashlib
import os
import struct
import subprocess
import sys
import zlib

HEADER = struct.Struct("<16sIBHI")


def fail(what):
    print("FAIL", what)
    sys.exit(1)


def header(frame, signature):
    if len(frame) < 27:
        fail("frame shorter than its header")
    digest, total, comp, code, payload = HEADER.unpack_from(frame)
    if digest != hashlib.md5(signature.encode("latin-1")).digest():
        fail("digest is not the signature's MD5")
    if total != len(frame) or total % 8 or total != (27 + payload + 7) // 8 * 8:
        fail("total %d for %d bytes, payload %d" % (total, len(frame), payload))
    return comp, code, payload


def main():
    folder, signature = sys.argv[1], sys.argv[2]
    path = os.path.join(folder, "empty.bin")
    if os.path.exists(path):
        frame = open(path, "rb").read()
        comp, code, payload = header(frame, signature)
        if len(frame) != 32 or comp != 0 or payload != 0 or frame[27:] != bytes(5):
            fail("empty request")
        print("empty ok")

    expected = {"v411_10": 60, "v411_500": 61, "v411_5000": 6, "v410_10": 6, "v410_500": 6,
                "v410_5000": 6, "v445_16": 60, "v445_17": 61, "v445_1024": 61, "v445_1025": 6}
    checked = 0
    for path in sorted(glob.glob(os.path.join(folder, "comp_*.bin"))):
        name = os.path.basename(path)[5:-4]
        frame = open(path, "rb").read()
        plain = open(path[:-4] + ".payload", "rb").read()
        comp, code, payload = header(frame, signature)
        if comp != expected[name]:
            fail("%s: compression byte %d" % (name, comp))
        body = frame[27:27 + payload]
        if comp % 10:
            body = zlib.decompress(body)
        if body != plain:
            fail("%s: payload differs" % name)
        checked += 1
    if checked:
        print("compression ok", checked)

    path = os.path.join(folder, "enc.bin")
    if os.path.exists(path):
        enc = open(path, "rb").read()
        plain = open(os.path.join(folder, "enc.plain"), "rb").read()
        key = open(os.path.join(folder, "enc.key"), "rb").read()
        if key != hashlib.md5(b"quorndimple").digest():
            fail("key is not the password's MD5")
        header(plain, signature)
        if enc[:20] != plain[:20] or enc[-4:] != plain[-4:]:
            fail("plain edges were enciphered")
        run = plain[20:-4]
        out = subprocess.run(["openssl", "enc", "-bf-cbc", "-provider", "legacy", "-provider", "default",
                              "-nopad", "-K", key.hex(), "-iv", "0000000000000000"],
                             input=run, capture_output=True, check=True).stdout
        if out != enc[20:-4]:
            fail("enciphered run differs from openssl's")
        print("encryption ok")

    path = os.path.join(folder, "trace.bin")
    if os.path.exists(path):
        raw = open(path, "rb").read()
        fmt = struct.Struct("<dBIBB256s256sI256s256sH256sIH256sI")
        if fmt.size != 1567 or len(raw) != 1567:
            fail("trace record size %d" % len(raw))
        f = fmt.unpack(raw)

        def text(b):
            return b[1:1 + b[0]].decode("latin-1")

        got = (f[0], f[1], f[2], f[3], f[4], text(f[5]), text(f[6]), f[7], text(f[8]), text(f[9]),
               f[10], text(f[11]), f[12], f[13], text(f[14]), f[15])
        want = (46000.5, 4, 0x01020304, 1, 7, "host", "127.0.0.2", 12005, "svc", "user",
                350, "REQUEST_FIND", 77, 11276, "n" * 255, 0xA0B0C0D0)
        if got != want:
            fail("trace record %r" % (got,))
        print("trace ok")


if __name__ == "__main__":
    main()
