"""ZIP entries of every method a tool here writes (7zz, Info-ZIP's zip,
Python's zipfile; Zstandard and XZ by tests/support/zip_with_method.py):
listed, previewed whole and by range, and extracted, each against
`7zz e -so`; damaged data ends in an error, never in wrong bytes."""
import http.client
import os
import random
import struct
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from conftest import PORT, q, request

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import zip_with_method  # noqa: E402

rng = random.Random(5)
WORDS = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(2000)]
TEXT = b" ".join(rng.choice(WORDS) for _ in range(300_000))
NOISE = rng.randbytes(400_000)
# Text, noise repeated far back (Deflate64's long distances), and long runs.
DATA = TEXT[:600_000] + NOISE[:40_000] + bytes(50_000) + NOISE[:40_000] + b"ab" * 200_000 + TEXT[600_000:] + NOISE

SEVEN = {
    "deflate64": ["-mm=Deflate64"],
    "bzip2": ["-mm=BZip2"],
    "lzma": ["-mm=LZMA"],
    "xz": ["-mm=XZ"],
    "ppmd": ["-mm=PPMd"],
}


def make_zip(method, path, src):
    """A two-entry archive (data.bin, notes.txt) of the method in `path`."""
    files = ["data.bin", "notes.txt"]
    if method in SEVEN:
        subprocess.run(["7zz", "a", "-bso0", "-bsp0", "-tzip", *SEVEN[method], str(path), *files], cwd=src, check=True)
    elif method == "zip-bzip2":
        subprocess.run(["zip", "-q", "-Z", "bzip2", str(path), *files], cwd=src, check=True)
    elif method in ("zipfile-bzip2", "zipfile-lzma"):
        kind = zipfile.ZIP_BZIP2 if method == "zipfile-bzip2" else zipfile.ZIP_LZMA
        with zipfile.ZipFile(path, "w", kind) as z:
            for f in files:
                z.write(src / f, f)
    else:  # zstd, zstd20, xz-python: one entry each, joined by 7zz below
        zip_with_method.write(str(path), "data.bin", method.replace("-python", ""), (src / "data.bin").read_bytes())


METHODS = list(SEVEN) + ["zip-bzip2", "zipfile-bzip2", "zipfile-lzma", "zstd", "zstd20", "xz-python"]


def preview(name, entry, headers=None):
    return request("/api/extract?" + q(archive=name, file=entry, action="preview"), headers=headers)


@pytest.mark.parametrize("method", METHODS)
def test_method_matches_7zz(service, workdir, method):
    src = workdir / "src"
    src.mkdir()
    (src / "data.bin").write_bytes(DATA)
    (src / "notes.txt").write_bytes(TEXT[:5000])
    path = workdir / "content" / "m.zip"
    make_zip(method, path, src)
    r = request("/api/list?" + q(file="m.zip"))
    assert r.status == 200, r.body
    names = sorted(f["name"] for f in r.json()["files"])
    assert "data.bin" in names
    for entry in names:
        want = (src / entry).read_bytes()
        if method != "zstd20":  # (7zz knows Zstandard by 93 only)
            assert subprocess.run(["7zz", "e", "-so", str(path), entry], capture_output=True, check=True).stdout == want
        r = preview("m.zip", entry)
        assert r.status == 200, (entry, r.body[:200])
        # notes.txt is a text file: its preview is the first 100 KiB.
        assert r.body == want[:len(r.body)] and (len(r.body) == len(want) or entry.endswith(".txt")), entry
    r = preview("m.zip", "data.bin", headers={"Range": "bytes=1500000-1600000"})
    assert r.status == 206 and r.body == DATA[1_500_000:1_600_001]
    r = request("/api/extract?" + q(archive="m.zip", file="data.bin", action="extract"))
    assert r.status == 200, r.body
    assert (workdir / "content" / "data.bin").read_bytes() == DATA


@pytest.mark.parametrize("method", ["deflate64", "bzip2", "lzma", "xz", "ppmd", "zstd"])
def test_damaged_data_never_gives_wrong_bytes(service, workdir, method):
    src = workdir / "src"
    src.mkdir()
    (src / "data.bin").write_bytes(DATA)
    (src / "notes.txt").write_bytes(TEXT[:5000])
    good = workdir / "good.zip"
    make_zip(method, good, src)
    raw = bytearray(good.read_bytes())
    info = zipfile.ZipFile(good).getinfo("data.bin")
    name_len, extra_len = struct.unpack_from("<HH", raw, info.header_offset + 26)  # the local header's
    start = info.header_offset + 30 + name_len + extra_len
    raw[start + info.compress_size // 2] ^= 0x08
    (workdir / "content" / "bad.zip").write_bytes(bytes(raw))
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    conn.request("GET", "/api/extract?" + q(archive="bad.zip", file="data.bin", action="preview"))
    resp = conn.getresponse()
    try:
        body = resp.read()
        # An error before the first byte...
        assert resp.status == 500, (resp.status, len(body))
    except http.client.IncompleteRead:
        # ...or, once the reply began (Deflate64 has no check of its own: the
        # CRC-32 finds the damage at the end), a transfer that is cut.
        assert resp.status == 200
    conn.close()
