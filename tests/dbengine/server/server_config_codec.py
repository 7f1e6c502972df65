#!/usr/bin/env python3
"""Reads and writes server configuration files from their layout alone.

The body is inflated and deflated with Python's zlib; the cipher is
`openssl enc -bf-cbc` (legacy provider) keyed with the MD5 digest of the
password, zero IV, over the whole 8-byte blocks; a shorter tail stays plain.

Usage:
  server_config_codec.py decode FILE PASSWORD
      prints the file one field per line (see decode()); exits 1 when the
      file does not follow the layout or bytes are left over
  server_config_codec.py encode VERSION PASSWORD FILE
      writes the sample configuration (SAMPLE) in the layout of VERSION
      (times 10000), leaving out the parts that version does not have
  server_config_codec.py body VERSION FILE
      the same, with the body neither compressed nor enciphered (the seeds
      of the body reader's fuzz target)
"""
import hashlib
import struct
import subprocess
import sys
import zlib


def cipher(data, password, decrypt):
    whole = len(data) - len(data) % 8
    if whole == 0:
        return data
    key = hashlib.md5(password.encode("cp1252")).hexdigest()
    args = ["openssl", "enc", "-bf-cbc", "-provider", "legacy", "-provider", "default", "-nopad",
            "-K", key, "-iv", "0000000000000000"]
    if decrypt:
        args.append("-d")
    out = subprocess.run(args, input=data[:whole], stdout=subprocess.PIPE, check=True).stdout
    if len(out) != whole:
        raise ValueError("openssl gave %d bytes for %d" % (len(out), whole))
    return out + data[whole:]


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise ValueError("past the end at %d" % self.pos)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]

    def f64(self):
        return struct.unpack("<d", self.take(8))[0]

    def text(self):
        return self.take(self.i32()).decode("cp1252")


def flags(raw):
    return "".join("1" if b else "0" for b in raw)


def decode(path, password):
    data = open(path, "rb").read()
    version = struct.unpack("<q", data[:8])[0]
    body = zlib.decompress(cipher(data[8:], password, True))
    r = Reader(body)
    lines = ["version %d" % version]
    for kind in ("allowed", "blocked"):
        for _ in range(r.i32()):
            lines.append("%s %s" % (kind, r.text()))
    lines.append("settings %d %d %d %d %d %d" % (r.u8(), r.u16(), r.u16(), r.u16(), r.u16(), r.u16()))
    lines.append("tempdir %s" % r.text())
    for _ in range(r.i32()):
        name, text, password_, description = r.text(), r.text(), r.text(), r.text()
        lines.append("user %s|%s|%s|%s|%d|%d" % (name, text, password_, description, r.u8(), r.u16()))
    for _ in range(r.i32()):
        name, description, directory = r.text(), r.text(), r.text()
        lines.append("database %s|%s|%s" % (name, description, directory))
        for _ in range(r.i32()):
            lines.append("databaseuser %s|%s|%d" % (name, r.text(), r.u32()))
    for _ in range(r.i32()):
        name, description = r.text(), r.text()
        lines.append("procedure %s|%s" % (name, description))
        for _ in range(r.i32()):
            lines.append("procedureuser %s|%s|%d" % (name, r.text(), r.u32()))
    for _ in range(r.i32()):
        name, description, kind = r.text(), r.text(), r.u8()
        dates = [r.f64() for _ in range(4)]
        field = r.u32()
        days = r.take(7)
        day_of_month, weekday = r.u8(), r.u8()
        months = r.take(12)
        last_run = r.f64()
        lines.append("event %s|%s|%d|%s|%d|%d|%s|%d|%d|%s|%s" % (
            name, description, kind, "|".join("%.17g" % d for d in dates), field & 0xFFFF, field >> 16,
            flags(days), day_of_month, weekday, flags(months), "%.17g" % last_run))
    if r.pos != len(body):
        raise ValueError("%d bytes left over" % (len(body) - r.pos))
    return lines


# The sample: every part that some version leaves out holds a value that
# differs from its default, so a reader that reads it anyway goes wrong.
SAMPLE = {
    "allowed": ["192.168.*", "10.*"],
    "blocked": ["192.168.1.5"],
    "settings": (1, 7, 120, 15, 600, 9),
    "tempdir": "/var/tmp/ovdb",
    # name, text, password, description, administrator, maximum connections
    "users": [("Admin", "Server Administrator", "Secret1", "the administrator", 1, 3),
              ("clerk", "", "pw", "front desk", 0, 250)],
    # name, description, directory, [(mask, rights)]
    "databases": [("Faxes", "the fax tables", "/srv/faxes", [("*", 1), ("CLERK", 15)])],
    # name, description, [(mask, rights)]
    "procedures": [("Purge", "removes old rows", [("clerk", 1)])],
    # name, description, kind, start date, end date, start time, end time,
    # interval, day flags, day of month, weekday, month flags, last run
    "events": [("Nightly", "night work", 3, 46000.0, 47000.0, 0.25, 0.75, 2,
                b"\x01\x01\x00\x00\x01\x00\x00", 0, 0, b"\x00" * 12, 46010.5)],
}


class Writer:
    def __init__(self):
        self.out = bytearray()

    def raw(self, b):
        self.out += b

    def pack(self, fmt, *v):
        self.out += struct.pack(fmt, *v)

    def text(self, s):
        b = s.encode("cp1252")
        self.pack("<i", len(b))
        self.out += b


def encode(version, password, path, plain=False):
    w = Writer()
    s = SAMPLE
    for kind in ("allowed", "blocked"):
        w.pack("<i", len(s[kind]))
        for mask in s[kind]:
            w.text(mask)
    w.pack("<BHHHHH", *s["settings"])
    w.text(s["tempdir"])
    w.pack("<i", len(s["users"]))
    for name, text, password_, description, admin, max_conn in s["users"]:
        for t in (name, text, password_, description):
            w.text(t)
        w.pack("<B", admin)
        if version >= 40900:
            w.pack("<H", max_conn)
    w.pack("<i", len(s["databases"]))
    for name, description, directory, users in s["databases"]:
        w.text(name)
        if version >= 42200:
            w.text(description)
        w.text(directory)
        w.pack("<i", len(users))
        for mask, rights in users:
            w.text(mask)
            w.pack("<I", rights)
    if version > 40400:
        w.pack("<i", len(s["procedures"]))
        for name, description, users in s["procedures"]:
            w.text(name)
            if version >= 42300:
                w.text(description)
            w.pack("<i", len(users))
            for mask, rights in users:
                w.text(mask)
                w.pack("<I", rights)
    w.pack("<i", len(s["events"]))
    for (name, description, kind, sd, ed, st, et, interval, days, dom, wd, months, last) in s["events"]:
        w.text(name)
        w.text(description)
        w.pack("<Bdddd", kind, sd, ed, st, et)
        w.pack("<HBB", interval, days[0], days[1])
        w.raw(days)
        w.pack("<BB", dom, wd)
        w.raw(months)
        w.pack("<d", last)
    body = bytes(w.out) if plain else cipher(zlib.compress(bytes(w.out), 9), password, False)
    with open(path, "wb") as f:
        f.write(struct.pack("<q", version) + body)


def main(argv):
    if len(argv) == 4 and argv[1] == "decode":
        sys.stdout.reconfigure(encoding="cp1252")
        for line in decode(argv[2], argv[3]):
            print(line)
        return 0
    if len(argv) == 5 and argv[1] == "encode":
        encode(int(argv[2]), argv[3], argv[4])
        return 0
    if len(argv) == 4 and argv[1] == "body":
        encode(int(argv[2]), "", argv[3], plain=True)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
