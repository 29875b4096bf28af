#!/usr/bin/env python3
"""Writes the small generated seeds of the fuzz corpora (ZIP, gzip, tar,
queries, paths, metadata and error records) and copies in the hostile inputs
that belong to each reader. Run from anywhere; the seeds are committed, so this
only needs running again when a seed is added here."""
import bz2
import gzip
import io
import json
import lzma
import random
import shutil
import struct
import subprocess
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
CORPUS = HERE / "corpus"
HOSTILE = HERE.parent / "fixtures" / "hostile"
FIXED_TIME = (2024, 1, 2, 3, 4, 6)
FIXED_EPOCH = 1704164646


def put(name, file, data):
    d = CORPUS / name
    d.mkdir(parents=True, exist_ok=True)
    (d / file).write_bytes(data if isinstance(data, bytes) else data.encode())


def hostile(name, *files):
    for f in files:
        d = CORPUS / name
        d.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(HOSTILE / f, d / f)


def zip_bytes(entries, comment=b"", force_zip64=False, prefix=b""):
    buf = io.BytesIO()
    buf.write(prefix)
    with zipfile.ZipFile(buf, "a" if prefix else "w") as z:
        for name, data, method in entries:
            info = zipfile.ZipInfo(name, FIXED_TIME)
            info.compress_type = method
            if name.endswith("/"):
                info.external_attr = 0o40755 << 16 | 0x10
            with z.open(info, "w", force_zip64=force_zip64) as w:
                w.write(data)
        z.comment = comment
    return buf.getvalue()


def zips():
    S, D = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
    text = b"hello, world\n" * 20
    put("zip", "stored.zip", zip_bytes([("a.txt", b"hello\n", S)]))
    put("zip", "deflated.zip", zip_bytes([("docs/", b"", S), ("docs/a.txt", text, D), ("b.bin", bytes(range(256)), D)]))
    put("zip", "zip64.zip", zip_bytes([("big.txt", text, D), ("s.txt", b"xy", S)], force_zip64=True))
    put("zip", "comment.zip", zip_bytes([("c.txt", b"c", S)], comment=b"a comment"))
    put("zip", "prefixed.zip", zip_bytes([("p.txt", text, D)], prefix=b"#!/bin/sh\nexit 0\n"))
    put("zip", "empty.zip", zip_bytes([]))
    put("zip", "zeros.zip", zip_bytes([("z.bin", bytes(100000), D)]))
    hostile("zip", "lying-10k.zip")
    put("zip", "bzip2.zip", zip_bytes([("b.txt", text, zipfile.ZIP_BZIP2)]))
    put("zip", "lzma.zip", zip_bytes([("l.txt", text, zipfile.ZIP_LZMA)]))
    for method in ("Deflate64", "PPMd", "XZ"):
        put("zip", method.lower() + ".zip", seven_zip(method, text + bytes(range(256)) * 4))


def encrypted(args, name, data):
    """An archive 7zz encrypts with the fuzz targets' password "fuzz"."""
    with tempfile.TemporaryDirectory() as d:
        (Path(d) / "a.bin").write_bytes(data)
        (Path(d) / "b.txt").write_bytes(b"small")
        subprocess.run(["7zz", "a", "-bso0", "-bsp0", "-pfuzz", *args, name, "a.bin", "b.txt"], cwd=d, check=True)
        return (Path(d) / name).read_bytes()


def encrypted_archives():
    data = b"encrypted " * 300 + bytes(range(256))
    put("zip", "aes256.zip", encrypted(["-tzip", "-mem=AES256"], "a.zip", data))
    put("zip", "aes128-stored.zip", encrypted(["-tzip", "-mem=AES128", "-mx=0"], "a.zip", data))
    put("zip", "zipcrypto.zip", encrypted(["-tzip", "-mem=ZipCrypto"], "a.zip", data))
    put("sevenzip", "aes-entries.7z", encrypted(["-t7z"], "a.7z", data))
    put("sevenzip", "aes-header.7z", encrypted(["-t7z", "-mhe=on"], "a.7z", data))


def seven_zip(method, data):
    """A one-entry ZIP of `data` that 7zz compresses with `method`."""
    with tempfile.TemporaryDirectory() as d:
        (Path(d) / "a.bin").write_bytes(data)
        subprocess.run(["7zz", "a", "-bso0", "-bsp0", "-tzip", "-mm=" + method, "a.zip", "a.bin"], cwd=d, check=True)
        return (Path(d) / "a.zip").read_bytes()


def deflate64s():
    """Raw Deflate64 streams: the entry data of 7zz's ZIPs (fixed codes, dynamic
    codes, stored blocks, long matches and far distances)."""
    rng = random.Random(3)
    noise = bytes(rng.randrange(256) for _ in range(3000))
    samples = {
        "short.bin": b"hello, hello, hello, hello, hello\n",
        "text.bin": b"the quick brown fox jumps over the lazy dog\n" * 200,
        "far.bin": noise + bytes(40000) + noise + b"z" * 70000,
        "repeats.bin": b"a" * 3000 + noise * 20,
    }
    for name, data in samples.items():
        raw = seven_zip("Deflate64", data)
        info = zipfile.ZipFile(io.BytesIO(raw)).infolist()[0]
        assert info.compress_type == 9, name  # (7zz stores what does not shrink)
        name_len, extra_len = struct.unpack_from("<HH", raw, info.header_offset + 26)
        start = info.header_offset + 30 + name_len + extra_len
        put("deflate64", name, raw[start:start + info.compress_size])


def gzips():
    text = b"line of text\n" * 50
    plain = gzip.compress(text, mtime=FIXED_EPOCH)
    buf = io.BytesIO()
    with gzip.GzipFile("report.csv", "wb", fileobj=buf, mtime=FIXED_EPOCH) as g:
        g.write(text)
    named = buf.getvalue()
    put("gzip", "plain.gz", plain)
    put("gzip", "named.gz", named)
    put("gzip", "two-members.gz", plain + gzip.compress(b"second\n", mtime=0))
    put("gzip", "empty.gz", gzip.compress(b"", mtime=0))
    # FEXTRA, FCOMMENT and FHCRC set by hand (Python writes none of them).
    body = gzip.compress(b"x", mtime=0)[10:]
    header = b"\x1f\x8b\x08" + bytes([0x04 | 0x10 | 0x02]) + b"\0\0\0\0\0\xff"
    header += struct.pack("<H", 4) + b"ab\0\0" + b"comment\0"
    header += struct.pack("<H", __import__("zlib").crc32(header) & 0xFFFF)
    put("gzip", "flags.gz", header + body)
    put("gzip", "many-empty-members.gz", gzip.compress(b"", mtime=0) * 200 + gzip.compress(b"end\n", mtime=0))


def tar_bytes(build, fmt=tarfile.PAX_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        build(t)
    return buf.getvalue()


def add(t, name, data=b"", kind=tarfile.REGTYPE, **kw):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = len(data)
    info.mtime = FIXED_EPOCH
    for k, v in kw.items():
        setattr(info, k, v)
    t.addfile(info, io.BytesIO(data) if data else None)


def tars():
    def basic(t):
        add(t, "docs/", kind=tarfile.DIRTYPE)
        add(t, "docs/a.txt", b"alpha\n" * 30)
        add(t, "link", kind=tarfile.SYMTYPE, linkname="docs/a.txt")

    def long_names(t):
        add(t, "d/" + "n" * 150 + ".txt", b"long\n")
        add(t, "l" * 120, kind=tarfile.SYMTYPE, linkname="t" * 120)

    def pax(t):
        add(t, "caf\u00e9.txt", b"pax\n", pax_headers={"mtime": "1704164646.25", "comment": "c"})

    put("tar", "ustar.tar", tar_bytes(basic, tarfile.USTAR_FORMAT))
    put("tar", "gnu.tar.gz", gzip.compress(tar_bytes(long_names, tarfile.GNU_FORMAT), mtime=0))
    put("tar", "pax.tar.gz", gzip.compress(tar_bytes(pax), mtime=0))
    put("tar", "global.tar", _global_tar())
    # An entry whose data runs on into a second gzip member with a broken
    # header: the entry's read fails, and the skip to the next header reads on.
    plain = tar_bytes(basic, tarfile.USTAR_FORMAT)
    put("tar", "damaged-second-member.tar.gz",
        gzip.compress(plain[:1100], mtime=0) + b"\x1f\x8b\x09" + gzip.compress(plain[1100:], mtime=0)[3:])
    hostile("tar", "declared-1t.tar.gz", "sparse-1t.tar.gz")


def tar_streams():
    """Tars packed whole with bzip2, xz (one block and several) and Zstandard."""
    def basic(t):
        add(t, "docs/", kind=tarfile.DIRTYPE)
        add(t, "docs/a.txt", b"alpha\n" * 3000)
        add(t, "b.bin", random.Random(3).randbytes(2_000))

    plain = tar_bytes(basic, tarfile.USTAR_FORMAT)
    for name, cmd in [("tar.bz2", ["bzip2", "-c"]), ("tar.xz", ["xz", "-c"]),
                      ("blocks.tar.xz", ["xz", "-c", "-T2", "--block-size=4096"]),
                      ("tar.zst", ["zstd", "-q", "-c"])]:
        put("tar_streams", name, subprocess.run(cmd, input=plain, stdout=subprocess.PIPE, check=True).stdout)


def stream_index():
    """Multi-block .xz files (several streams too) and multi-frame .zst files."""
    body = b"".join(b"line %d of the stream index seeds\n" % i for i in range(3000))
    blocks = subprocess.run(["xz", "-c", "-T2", "--block-size=8192"], input=body, stdout=subprocess.PIPE, check=True).stdout
    put("stream_index", "blocks.xz", blocks)
    put("stream_index", "streams.xz", blocks + b"\0" * 4 + blocks)
    frames = b"".join(subprocess.run(["zstd", "-q", "-c", "--check"], input=body[i:i + 20000], stdout=subprocess.PIPE,
                                     check=True).stdout for i in range(0, len(body), 20000))
    put("stream_index", "frames.zst", frames)
    put("stream_index", "skippable.zst", frames + b"\x50\x2a\x4d\x18\x02\0\0\0ab" + frames)
    # bzip2 blocks of 100 kB, in two streams; a block whose byte map spells a block magic.
    small = bz2.compress(body * 2, 1)
    put("stream_index", "streams.bz2", small + bz2.compress(body[:5000], 9))
    alphabet = bytes([0x21, 0x23, 0x24, 0x27, 0x2A, 0x2D, 0x2E, 0x31, 0x33, 0x36, 0x37, 0x39, 0x3B, 0x3C, 0x3F,
                      0x70, 0x90, 0xF0])
    chance = bytes(alphabet[(i * 7 + i // 18) % 18] for i in range(3000))
    put("stream_index", "chance.bz2", bz2.compress(chance, 1))


def _global_tar():
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT, pax_headers={"comment": "global"}) as t:
        add(t, "g.txt", b"g\n")
    return buf.getvalue()


def queries():
    for i, q in enumerate([
        "file=docs%2Fa.zip",
        "archive=a.zip&file=docs/x+y.txt&action=preview&overwrite=true",
        "a=1&a=2&b=&c&=d&&e=%41%42",
        "bad=%zz&ok=1;semi=2&pct=%",
        "file=%E6%8A%A5%E5%91%8A+2024.zip",
    ]):
        put("query", f"q{i}.txt", q)


def paths():
    for i, p in enumerate([
        "docs/a.zip", "x/../a.zip", "a/./b.txt", "a//b.zip", "C:/x.txt", "docs/CON", "dir/",
        "\u62a5\u544a 2024.zip", "a..b.zip", "../a.zip", "/abs.zip", "a\tb",
    ]):
        put("path_rules", f"p{i}.txt", p)
    hostile("path_rules", "path-dot-entry.txt", "path-dotdot-entry.txt", "path-dotdot-entry-fuzzer-found.txt")
    # Found by the fuzzer: the whole path cleans to a name inside ("x/.z",
    # "docs/a"), but its last element, the name an extraction takes, is ".." or ".".
    put("path_rules", "path-last-element-dotdot.txt", "x/.z/..")
    put("path_rules", "path-last-element-dot.txt", "docs/a/.")


def metadata():
    rec = {"path": "temp/temp_files/preview-range-1.tmp", "created_at": "2024-01-02T03:04:05.123456789+08:00",
           "last_used": "2024-01-02T03:04:05Z", "size": 42}
    put("metadata", "one.json", json.dumps({rec["path"]: rec}, indent=2))
    put("metadata", "empty.json", "{}")
    put("metadata", "null.json", "null")
    put("metadata", "null-record.json", '{"a":null,"b":{"size":null}}')
    put("metadata", "odd-times.json", '{"k":{"created_at":"0001-01-01T00:00:00Z","last_used":"9999-12-31T23:59:59.999999999-23:59","size":-1}}')
    hostile("metadata", "metadata-deletes-named-paths.json")


def error_records():
    put("error_record", "record.json",
        '{"zh_cn":"\u6587\u4ef6\u4e0d\u5b58\u5728","en":"file not found","details":"a \\u003c b\\nline",'
        '"created":"2024-01-02T03:04:05.5+08:00","expire":"2024-01-03T03:04:05.5+08:00"}')
    put("error_record", "partial.json", '{"en":"only english","extra":[1,2,3]}')
    put("error_record", "zulu.json", '{"created":"2024-02-29T23:59:60Z","expire":"2024-03-01T00:00:00-00:00"}')


def lzma2_blocks():
    """Raw LZMA2 streams written one after another (each but the last without
    its end marker), so that the dictionary resets at their starts; text starts
    with an LZMA chunk that resets it (0xE0), random bytes with an uncompressed
    one (0x01). The first byte picks the reader's settings."""
    def raw(data, dict_size=1 << 16):
        return lzma.compress(data, format=lzma.FORMAT_RAW,
                             filters=[{"id": lzma.FILTER_LZMA2, "preset": 1, "dict_size": dict_size}])
    r = random.Random(7)
    text = b"".join(b"line %d of some text to compress\n" % i for i in range(3000))
    noise = r.randbytes(70_000)
    parts = [raw(text), raw(noise), raw(text[:5000] + noise[:5000]), raw(b"x" * 300_000)]
    joined = b"".join(p[:-1] for p in parts) + b"\x00"
    put("lzma2_blocks", "text-noise-mixed-runs.lzma2", b"\x05" + joined)
    put("lzma2_blocks", "one-block.lzma2", b"\x01" + raw(text))
    put("lzma2_blocks", "four-workers-tiny-ahead.lzma2", b"\x03" + joined)


def lzma_decoder():
    """Raw LZMA2 and LZMA streams for our own decoder. The first byte picks its
    settings (bit 0: LZMA; bit 1: a 4 KiB window); LZMA streams then bring
    their properties byte and their size in 16-byte units (two bytes)."""
    r = random.Random(11)
    text = b"".join(b"row %d: %s\n" % (i, b"abc" * (i % 9)) for i in range(2000))
    mixed = text[:20_000] + r.randbytes(30_000) + text[:20_000]
    def raw(data, fid, dict_size):
        return lzma.compress(data, format=lzma.FORMAT_RAW,
                             filters=[{"id": fid, "preset": 6, "dict_size": dict_size}])
    put("lzma_decoder", "lzma2-text.lzma2", b"\x00" + raw(text, lzma.FILTER_LZMA2, 1 << 20))
    put("lzma_decoder", "lzma2-mixed-small-window.lzma2", b"\x16" + raw(mixed, lzma.FILTER_LZMA2, 4096))
    size = len(text) // 16 * 16
    put("lzma_decoder", "lzma-text.lzma", b"\x21" + bytes([93, size >> 12 & 0xFF, size >> 4 & 0xFF])
        + raw(text[:size], lzma.FILTER_LZMA1, 1 << 20))


if __name__ == "__main__":
    zips()
    encrypted_archives()
    deflate64s()
    gzips()
    tars()
    tar_streams()
    stream_index()
    queries()
    paths()
    metadata()
    error_records()
    lzma2_blocks()
    lzma_decoder()
