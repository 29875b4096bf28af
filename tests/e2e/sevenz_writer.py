"""A tiny 7z writer for tests: headers written field by field, so that archives
can carry what 7zz never writes (partly defined vectors, odd attributes, times
before 1970) and what no honest writer writes (hostile counts and sizes)."""
import struct
import zlib

SIGNATURE = b"7z\xbc\xaf\x27\x1c\x00\x04"


def num(n):
    """The format's variable-length number."""
    for extra in range(9):
        if extra == 8 or n < 1 << (7 * (extra + 1)):
            break
    if extra == 0:
        return bytes([n])
    if extra == 8:
        return b"\xff" + n.to_bytes(8, "little")
    high = n >> (8 * extra)
    return bytes([((0xFF00 >> extra) & 0xFF) | high]) + (n & ((1 << (8 * extra)) - 1)).to_bytes(extra, "little")


def bits(flags):
    out = bytearray((len(flags) + 7) // 8)
    for i, f in enumerate(flags):
        if f:
            out[i // 8] |= 0x80 >> (i % 8)
    return bytes(out)


def defined(values, fmt):
    """A times or attributes property body: all defined, or a bit vector; then
    the external byte and the defined values."""
    flags = [v is not None for v in values]
    head = b"\x01" if all(flags) else b"\x00" + bits(flags)
    return head + b"\x00" + b"".join(struct.pack(fmt, v) for v in values if v is not None)


def coder(method_id, props=b""):
    flags = len(method_id) | (0x20 if props else 0)
    return bytes([flags]) + method_id + (num(len(props)) + props if props else b"")


def streams_info(pack_sizes, folders, unpack_sizes, pack_pos=0):
    """folders: folder bodies (coder count, coders, bind pairs); unpack_sizes: one
    list per folder (one size per coder output). One file stream per folder."""
    h = b"\x06" + num(pack_pos) + num(len(pack_sizes)) + b"\x09" + b"".join(num(s) for s in pack_sizes) + b"\x00"
    h += b"\x07\x0b" + num(len(folders)) + b"\x00" + b"".join(folders)
    h += b"\x0c" + b"".join(num(s) for sizes in unpack_sizes for s in sizes) + b"\x00"
    return h + b"\x00"


def archive(header, packed=b""):
    start = struct.pack("<QQI", len(packed), len(header), zlib.crc32(header))
    return SIGNATURE + struct.pack("<I", zlib.crc32(start)) + start + packed + header


def build_7z(entries):
    """entries: dicts with name, data (bytes or None for no stream), empty_file,
    attr (int or None), mtime (Windows file time or None). Stored, one folder per stream."""
    streams = [e["data"] for e in entries if e.get("data")]
    h = b"\x01"
    if streams:
        h += b"\x04"
        h += b"\x06" + num(0) + num(len(streams)) + b"\x09" + b"".join(num(len(d)) for d in streams) + b"\x00"
        h += b"\x07\x0b" + num(len(streams)) + b"\x00" + b"\x01\x01\x00" * len(streams)
        h += b"\x0c" + b"".join(num(len(d)) for d in streams) + b"\x00"
        h += b"\x08\x0a\x01" + b"".join(struct.pack("<I", zlib.crc32(d)) for d in streams) + b"\x00"
        h += b"\x00"
    h += b"\x05" + num(len(entries))
    no_stream = [not e.get("data") for e in entries]
    if any(no_stream):
        bv = bits(no_stream)
        h += b"\x0e" + num(len(bv)) + bv
        ef = bits([e.get("empty_file", False) for e in entries if not e.get("data")])
        h += b"\x0f" + num(len(ef)) + ef
    names = b"\x00" + b"".join(e["name"].encode("utf-16-le") + b"\x00\x00" for e in entries)
    h += b"\x11" + num(len(names)) + names
    times = defined([e.get("mtime") for e in entries], "<Q")
    h += b"\x14" + num(len(times)) + times
    attrs = defined([e.get("attr") for e in entries], "<I")
    h += b"\x15" + num(len(attrs)) + attrs
    h += b"\x00\x00"
    return archive(h, b"".join(streams))


def filetime(unix_seconds):
    return (unix_seconds + 11644473600) * 10_000_000
