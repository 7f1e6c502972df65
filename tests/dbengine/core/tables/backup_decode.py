#!/usr/bin/env python3
"""Decodes a backup file from its layout alone, with Python's zlib.

Usage: backup_decode.py BACKUP OUTDIR

Writes every stored file into OUTDIR under its stored name and prints
  description <text>
  tables <T> <name> ...
  file <stored name> <size> plain|chunks <n> <plain length of each chunk>...
Fails (exit 1) on anything the layout does not allow: an empty or oversized
chunk, a copy whose chunks do not add up to its size, bytes after the last
entry.
"""
import hashlib
import os
import struct
import sys
import zlib

MARKER = hashlib.md5(b"OVDB_COMP").digest()


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("past the end at %d" % self.pos)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def int32(self):
        return struct.unpack("<i", self.take(4))[0]

    def int64(self):
        return struct.unpack("<q", self.take(8))[0]

    def sstr(self):
        return self.take(self.take(1)[0]).decode("cp1252")


def copy(r, size):
    """The S original bytes of one stored copy, and how they were stored."""
    if r.data[r.pos:r.pos + 16] == MARKER:
        r.take(16)
        r.take(1)  # level
        out, lengths = b"", []
        while len(out) < size:
            n = r.int32()
            if n < 1:
                raise ValueError("empty chunk")
            block = zlib.decompress(r.take(n))
            if not block or len(block) > 65536:
                raise ValueError("chunk of %d bytes" % len(block))
            lengths.append(len(block))
            out += block
        if len(out) != size:
            raise ValueError("chunks hold %d bytes, not %d" % (len(out), size))
        return out, "chunks %d %s" % (len(lengths), " ".join(map(str, lengths)))
    return r.take(size), "plain"


def main():
    backup, outdir = sys.argv[1], sys.argv[2]
    with open(backup, "rb") as f:
        r = Reader(f.read())
    r.take(16)  # signature digest
    if r.int64() != 44500:
        raise ValueError("version")
    r.take(8)  # time
    print("description", r.sstr())
    count = r.int32()
    names = [r.sstr() for _ in range(count)]
    print("tables", count, *names)
    contents = []
    for _ in range(count):
        parts = []
        name = r.sstr()
        blobs = r.int32()
        parts.append((name, r.int64()))
        data, how = copy(r, parts[0][1])
        files = [(name, data, how)]
        for _ in range(2 if blobs > 0 else 1):
            name = r.sstr()
            size = r.int64()
            data, how = copy(r, size)
            files.append((name, data, how))
        for name, data, how in files:
            contents.append(data)
            with open(os.path.join(outdir, name), "wb") as f:
                f.write(data)
            print("file", name, len(data), how)
    # The checksum trailer: one MD5 per file, their count, the signature.
    trailer = 16 * len(contents) + 20
    if len(r.data) - r.pos != trailer:
        raise ValueError("%d bytes after the last entry" % (len(r.data) - r.pos))
    sums = [r.take(16) for _ in contents]
    if r.int32() != len(contents) or r.take(16) != hashlib.md5(b"OVDB backup checksums").digest():
        raise ValueError("checksum trailer")
    for data, digest in zip(contents, sums):
        if hashlib.md5(data).digest() != digest:
            raise ValueError("checksum")
    print("checksums", len(sums))


if __name__ == "__main__":
    try:
        main()
    except (ValueError, zlib.error, struct.error) as e:
        print("invalid:", e)
        sys.exit(1)
