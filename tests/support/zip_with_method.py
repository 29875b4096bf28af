#!/usr/bin/python3
"""Writes a one-entry ZIP whose entry is compressed with a method that neither
Python's zipfile nor 7zz writes: Zstandard (93, or the older id 20) through the
zstd tool, or XZ (95) through Python's lzma module.

Usage: zip_with_method.py OUT.zip ENTRY-NAME METHOD SOURCE-FILE
(METHOD: zstd, zstd20 or xz)."""
import lzma
import struct
import subprocess
import sys
import zipfile

METHODS = {"zstd": 93, "zstd20": 20, "xz": 95}


def packed(method, data):
    if method == "xz":
        return lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64)
    return subprocess.run(["zstd", "-q", "-c", "-3", "--content-size"], input=data,
                          stdout=subprocess.PIPE, check=True).stdout


def write(out, name, method, data):
    """The entry is written stored with the compressed bytes as its data, then
    its method, CRC-32 and uncompressed size are set to the real ones."""
    body = packed(method, data)
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        z.writestr(name, body)
    raw = bytearray(open(out, "rb").read())
    crc = zipfile.crc32(data) & 0xFFFFFFFF
    central = raw.index(b"PK\x01\x02")
    struct.pack_into("<H", raw, 8, METHODS[method])
    struct.pack_into("<I", raw, 14, crc)
    struct.pack_into("<I", raw, 22, len(data))
    struct.pack_into("<H", raw, central + 10, METHODS[method])
    struct.pack_into("<I", raw, central + 16, crc)
    struct.pack_into("<I", raw, central + 24, len(data))
    open(out, "wb").write(bytes(raw))


if __name__ == "__main__":
    out, name, method, source = sys.argv[1:5]
    write(out, name, method, open(source, "rb").read())
