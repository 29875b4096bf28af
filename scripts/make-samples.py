#!/usr/bin/python3
"""Makes small demo archives for a first look at the viewer.

    /usr/bin/python3 scripts/make-samples.py [--out DIR]

Writes demo.zip, demo.tar.gz and (when py7zr is installed) demo.7z into
content/samples/ of the repository, or into DIR. Each holds a picture, a short
text, a sound, nested folders and a file without a preview. The archives are
made the same way every time (fixed contents and times).
"""
import argparse
import io
import math
import os
import struct
import sys
import tarfile
import time
import wave
import zipfile
import zlib
from pathlib import Path

STAMP = (2024, 5, 17, 9, 30, 0)
STAMP_EPOCH = time.mktime(STAMP + (0, 0, -1))

README = """Welcome to Cratelens!

This archive was made by scripts/make-samples.py. Pick an entry on the left to
preview it: pictures, sounds, videos, PDFs and text show right here. Use
"Extract" to write one entry into the folder that holds the archive.

欢迎使用 Cratelens！选择左侧的文件即可预览，点击“解压”可把它写到压缩包旁边。
"""

NOTES = """# Notes

- Folders are listed first.
- Type / to filter, use the arrow keys to move and Enter to open.
- Sorting by name, size and time is in the column headers.
"""


def png(width=160, height=100):
    """A gradient picture as PNG bytes."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            r = int(255 * x / (width - 1))
            g = int(255 * y / (height - 1))
            b = 255 - (r + g) // 2
            rows += bytes((r, g, b))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")


def chime(seconds=1.5, rate=22050):
    """A short fading tone as WAV bytes."""
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        n = int(seconds * rate)
        for i in range(n):
            t = i / rate
            v = math.sin(2 * math.pi * 660 * t) * 0.5 + math.sin(2 * math.pi * 990 * t) * 0.2
            frames += struct.pack("<h", int(v * math.exp(-2.5 * t) * 32767 * 0.8))
        w.writeframes(bytes(frames))
    return buf.getvalue()


SVG = b"""<svg xmlns="http://www.w3.org/2000/svg" width="120" height="120" viewBox="0 0 120 120">
<rect width="120" height="120" rx="18" fill="#2563eb"/><rect x="28" y="40" width="64" height="48" rx="6" fill="#fff"/>
<rect x="22" y="30" width="76" height="14" rx="4" fill="#e8b84a"/></svg>
"""


def entries():
    """(path, bytes or None for a folder) in archive order."""
    return [
        ("readme.txt", README.encode()),
        ("pictures/", None),
        ("pictures/gradient.png", png()),
        ("pictures/logo.svg", SVG),
        ("docs/", None),
        ("docs/notes.md", NOTES.encode()),
        ("docs/data/table.csv", b"name,size\nalpha,1\nbeta,22\ngamma,333\n"),
        ("docs/data/config.json", b'{\n  "name": "demo",\n  "items": [1, 2, 3]\n}\n'),
        ("sounds/chime.wav", chime()),
        ("bin/blob.dat", bytes(range(256)) * 16),
        ("scripts/hello.sh", b"#!/bin/sh\necho 'Hello from the archive'\n"),
    ]


def make_zip(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries():
            info = zipfile.ZipInfo(name, STAMP)
            if data is None:
                info.external_attr = (0o40755 << 16) | 0x10
                z.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o100644 << 16
                z.writestr(info, data)


def make_tar_gz(path):
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as t:
        for name, data in entries():
            info = tarfile.TarInfo(name.rstrip("/"))
            info.mtime = STAMP_EPOCH
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                t.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o755 if name.endswith(".sh") else 0o644
                t.addfile(info, io.BytesIO(data))


def make_7z(path):
    try:
        import py7zr
    except ImportError:
        print("py7zr is not installed; skipping demo.7z", file=sys.stderr)
        return False
    import tempfile
    with tempfile.TemporaryDirectory() as src, py7zr.SevenZipFile(path, "w") as z:
        for name, data in entries():
            if data is None:
                continue
            f = Path(src) / name
            f.parent.mkdir(parents=True, exist_ok=True)
            f.write_bytes(data)
            os.utime(f, (STAMP_EPOCH, STAMP_EPOCH))
            z.write(f, name)
    return True


def main():
    repo = Path(__file__).resolve().parents[1]
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", type=Path, default=repo / "content" / "samples")
    args = ap.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    made = []
    for name, fn in (("demo.zip", make_zip), ("demo.tar.gz", make_tar_gz), ("demo.7z", make_7z)):
        tmp = args.out / (name + ".part")
        if fn(tmp) is False:
            continue
        os.replace(tmp, args.out / name)
        made.append(name)
    print("demo archives in %s: %s" % (args.out, ", ".join(made)))


if __name__ == "__main__":
    main()
