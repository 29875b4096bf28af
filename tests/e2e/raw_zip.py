"""A ZIP writer that stores names as raw bytes, with the flags and extra fields
given, as archivers of legacy code pages write them (Python's zipfile always
writes UTF-8 names with the UTF-8 flag)."""
import struct
import zlib

UTF8_FLAG = 0x800


def unicode_path_field(name: str, stored: bytes, crc=None):
    """The Info-ZIP Unicode Path extra field (0x7075, version 1)."""
    body = struct.pack("<BI", 1, zlib.crc32(stored) if crc is None else crc) + name.encode()
    return struct.pack("<HH", 0x7075, len(body)) + body


def raw_zip(entries):
    """entries: (name bytes, data bytes[, flags[, central extra]]); stored, DOS time 2024-05-01 12:00."""
    out = bytearray()
    central = bytearray()
    dos_time, dos_date = 12 << 11, ((2024 - 1980) << 9) | (5 << 5) | 1
    for entry in entries:
        name, data = entry[0], entry[1]
        flags = entry[2] if len(entry) > 2 else 0
        extra = entry[3] if len(entry) > 3 else b""
        crc = zlib.crc32(data)
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 0, dos_time, dos_date, crc, len(data), len(data),
                           len(name), len(extra)) + name + extra + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, 0, dos_time, dos_date, crc, len(data),
                               len(data), len(name), len(extra), 0, 0, 0, 0x10 if name.endswith(b"/") else 0,
                               offset) + name + extra
    out += central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(out), 0)
    return bytes(out)
