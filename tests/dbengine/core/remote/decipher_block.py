#!/usr/bin/env python3
"""Deciphers whole 8-byte blocks as a remote session enciphers its login
credentials: Blowfish-CBC by openssl (legacy provider), keyed with the MD5
digest of the encryption password, zero IV.

usage: decipher_block.py PASSWORD HEX
Prints the plain bytes as hex.
"""
import hashlib
import subprocess
import sys


def main():
    password, data = sys.argv[1], bytes.fromhex(sys.argv[2])
    if not data or len(data) % 8:
        sys.exit("not whole blocks")
    key = hashlib.md5(password.encode("cp1252")).hexdigest()
    out = subprocess.run(["openssl", "enc", "-d", "-bf-cbc", "-provider", "legacy", "-provider", "default",
                          "-nopad", "-K", key, "-iv", "0000000000000000"],
                         input=data, stdout=subprocess.PIPE, check=True).stdout
    print(out.hex())


if __name__ == "__main__":
    main()
