"""7z archives of every method and filter against 7zz and py7zr: the listing
against `7zz l -slt` and py7zr, every entry's bytes against `7zz e -so`; then
hand-made archives with partly defined vectors, and hostile headers."""
import base64
import http.client
import os
import random
import shutil
import struct
import subprocess
import time

import py7zr
import pytest

from conftest import FIXTURES, q, request
from sevenz_writer import archive, build_7z, coder, filetime, num, streams_info

rng = random.Random(7)
# Random bytes, text, and bytes that look like machine code (branch opcodes at
# every few bytes), so each branch filter has calls to convert.
CODE = bytes(rng.choice([0xE8, 0xE9, 0x0F, 0x80, 0x48, 0xEB, 0x00, 0x94, 0x97, 0x4B, 0xF0, 0xBF, 0x01, 0x80])
             if i % 3 else rng.randrange(256) for i in range(300_000))
TREE = {
    "bin/tool.exe": CODE,
    "bin/random.dat": rng.randbytes(200_000),
    "docs/notes.log": ("a line of text that repeats\n" * 20_000).encode(),
    "docs/中文 файл ü.bin": rng.randbytes(70_001),
    "docs/tiny.bin": b"x",
    "empty.bin": b"",
}
DIRS = ["bin", "docs", "hollow"]

METHODS = {
    "copy": ["-m0=Copy"],
    "lzma": ["-m0=LZMA"],
    "lzma2": ["-m0=LZMA2", "-mx=5"],
    "lzma2-nonsolid": ["-m0=LZMA2", "-ms=off"],
    "lzma2-mt4": ["-m0=LZMA2:d=64k", "-mmt=4", "-mx=9"],
    "bzip2": ["-m0=BZip2", "-mmt=2"],
    "deflate": ["-m0=Deflate"],
    **{f"lzma2+{f}": ["-m0=LZMA2", f"-mf={f}"]
       for f in ("BCJ", "ARM", "ARMT", "ARM64", "PPC", "SPARC", "IA64", "Delta:4", "RISCV", "Swap2", "Swap4")},
    # Filters in front of coders that are not LZMA.
    "delta+bzip2": ["-m0=Delta:2", "-m1=BZip2"],
    "arm64+deflate": ["-m0=ARM64", "-m1=Deflate"],
    "bcj+copy": ["-m0=BCJ", "-m1=Copy"],
    "sparc+lzma": ["-m0=SPARC", "-m1=LZMA"],
    # Our own filters before liblzma's, and RISC-V with a start position.
    "swap2+delta+lzma2": ["-m0=Swap2", "-m1=Delta:2", "-m2=LZMA2"],
    "riscv4096+bzip2": ["-m0=RISCV:4096", "-m1=BZip2"],
    # Our Deflate64 decoder.
    "deflate64": ["-m0=Deflate64"],
    "deflate64-solid-mx9": ["-m0=Deflate64", "-mx=9"],
    # PPMd decoded by libarchive, alone and with our filters after it.
    "ppmd": ["-m0=PPMd"],
    "delta+ppmd": ["-m0=Delta:2", "-m1=PPMd"],
    "arm64+ppmd": ["-m0=ARM64", "-m1=PPMd"],
    # Decoded by libarchive.
    "bcj2": ["-m0=LZMA2", "-mf=BCJ2"],
}


def make_tree(root):
    for name, data in TREE.items():
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    for d in DIRS:
        (root / d).mkdir(exist_ok=True)
    os.utime(root / "docs/tiny.bin", (-1_000_000_000, -1_000_000_000))  # 1938


def slt(path):
    """`7zz l -slt` as a list of {property: value}, one per entry, in UTC."""
    out = subprocess.run(["7zz", "l", "-slt", str(path)], capture_output=True, check=True,
                         env={**os.environ, "TZ": "UTC"}).stdout.decode()
    entries = []
    for block in out.split("----------\n", 1)[1].split("\n\n"):
        props = dict(line.split(" = ", 1) for line in block.splitlines() if " = " in line)
        if "Path" in props:
            entries.append(props)
    return entries


def listing(name):
    r = request("/api/list?" + q(file=name))
    assert r.status == 200, r.body
    return r.json()["files"]


def check_against_7zz(path, name, extracted=None):
    """Names, sizes, times and directory flags against 7zz and py7zr, then every
    entry's bytes against `7zz e -so` (or, for larger archives, against the
    files of one `7zz x` into `extracted`)."""
    ours = {f["name"]: f for f in listing(name)}
    theirs = slt(path)
    assert sorted(ours) == sorted(e["Path"] for e in theirs)
    for e in theirs:
        f = ours[e["Path"]]
        assert f["isDir"] == ("D" in e["Attributes"].split(" ")[0]), e
        assert f["size"] == int(e["Size"] or 0), e
        assert f["modTime"] == (e["Modified"][:19] or "0001-01-01 00:00:00"), e
    with py7zr.SevenZipFile(path) as z:
        assert {i.filename: i.uncompressed for i in z.list()} == {n: f["size"] for n, f in ours.items()}
    for entry, f in ours.items():
        # (7zz would give a folder's contents; a folder entry has no data.)
        if f["isDir"]:
            want = b""
        elif extracted:
            want = (extracted / entry).read_bytes()
        else:
            want = subprocess.run(["7zz", "e", "-so", str(path), entry], capture_output=True, check=True).stdout
        r = request("/api/extract?" + q(archive=name, file=entry, action="preview"))
        assert r.status == 200, (entry, r.body[:200])
        assert r.body == want, entry


@pytest.mark.parametrize("method", list(METHODS))
def test_methods_match_7zz(service, workdir, method):
    src = workdir / "src"
    make_tree(src)
    path = workdir / "content" / "a.7z"
    subprocess.run(["7zz", "a", "-bso0", "-bsp0", *METHODS[method], str(path), "."], cwd=src, check=True)
    check_against_7zz(path, "a.7z")


def test_damaged_deflate64_and_ppmd_fail_cleanly(service, workdir):
    # A flipped byte in the packed stream: an error (of the decoder or of the
    # entry's CRC), never the wrong bytes with a 200.
    src = workdir / "src"
    make_tree(src)
    for method in (["-m0=Deflate64"], ["-m0=Delta:2", "-m1=PPMd"]):
        path = workdir / "content" / "a.7z"
        path.unlink(missing_ok=True)
        subprocess.run(["7zz", "a", "-bso0", "-bsp0", "-ms=off", *method, str(path), "."], cwd=src, check=True)
        raw = bytearray(path.read_bytes())
        raw[32 + 5000] ^= 0x40  # inside the first packed stream (bin/random.dat or bin/tool.exe)
        path.write_bytes(bytes(raw))
        for entry in ("bin/random.dat", "bin/tool.exe"):
            want = TREE[entry]
            conn = http.client.HTTPConnection("127.0.0.1", 8888, timeout=30)
            conn.request("GET", "/api/extract?" + q(archive="a.7z", file=entry, action="preview"))
            resp = conn.getresponse()
            try:
                body = resp.read()
                assert resp.status == 500 or body == want, (method, entry, resp.status)
            except http.client.IncompleteRead:
                pass
            conn.close()


def test_partly_defined_vectors_match_7zz(service, workdir):
    entries = [
        # Only some entries carry attributes or times; read in order, the
        # defined values go to the right entries.
        {"name": "no-attr-dir", "attr": None, "mtime": filetime(1709281800)},
        {"name": "windir", "attr": 0x10, "mtime": None},
        {"name": "unixdir", "attr": (0o40755 << 16) | 0x8000, "mtime": filetime(-86400 * 365)},
        {"name": "unix-file-with-dir-bit", "data": b"abc", "attr": (0o100644 << 16) | 0x8000 | 0x10,
         "mtime": filetime(-11644473600 + 86400)},
        {"name": "plain", "data": b"0123456789", "attr": None, "mtime": None},
        {"name": "empty", "empty_file": True, "attr": 0x20, "mtime": filetime(1)},
    ]
    path = workdir / "content" / "hand.7z"
    path.write_bytes(build_7z(entries))
    got = {f["name"]: (f["isDir"], f["size"], f["modTime"]) for f in listing("hand.7z")}
    assert got == {
        "no-attr-dir": (False, 0, "2024-03-01 08:30:00"),  # no attributes: not a directory
        "windir": (True, 0, "0001-01-01 00:00:00"),
        "unixdir": (True, 0, "1969-01-01 00:00:00"),
        "unix-file-with-dir-bit": (False, 3, "1601-01-02 00:00:00"),  # the Unix mode decides
        "plain": (False, 10, "0001-01-01 00:00:00"),
        "empty": (False, 0, "1970-01-01 00:00:01"),
    }
    # Sizes, times and bytes as 7zz reads them.
    theirs = {e["Path"]: e for e in slt(path)}
    assert sorted(theirs) == sorted(got)
    for name, (_, size, mtime) in got.items():
        assert size == int(theirs[name]["Size"] or 0), name
        assert mtime == (theirs[name]["Modified"][:19] or "0001-01-01 00:00:00"), name
    for name, data in (("plain", b"0123456789"), ("unix-file-with-dir-bit", b"abc"), ("empty", b"")):
        assert request("/api/extract?" + q(archive="hand.7z", file=name, action="preview")).body == data


# --- hostile headers: each fails fast with a clear error, the service alive ---

def lzma_folder(dict_size):
    return num(1) + coder(b"\x03\x01\x01", bytes([0x5D]) + struct.pack("<I", dict_size))


def files_info(names, count=None):
    body = b"\x00" + b"".join(n.encode("utf-16-le") + b"\x00\x00" for n in names)
    return b"\x05" + num(len(names) if count is None else count) + b"\x11" + num(len(body)) + body + b"\x00"


HOSTILE = {
    # A header claiming about a trillion files in a few bytes.
    "billions-of-files": (archive(b"\x01" + files_info(["a"], count=1 << 40) + b"\x00"), "list"),
    # A packed stream that runs far past the end of the file.
    "pack-past-end": (archive(b"\x01\x04" + streams_info([1 << 50], [num(1) + coder(b"\x00")], [[5]])
                              + files_info(["a"]) + b"\x00"), "list"),
    # A number of the widest form, as a count of folders.
    "widest-number": (archive(b"\x01\x04\x06\x00\x01\x09\x01\x00\x07\x0b" + num((1 << 64) - 1) + b"\x00"), "list"),
    # 65 coders in one folder.
    "too-many-coders": (archive(b"\x01\x04" + streams_info([0], [num(65) + coder(b"\x00") * 65], [[0] * 65])
                                + files_info(["a"]) + b"\x00"), "list"),
    # Two bind pairs feeding from the same output.
    "bind-pairs-share-an-output": (archive(b"\x01\x04" + streams_info(
        [1], [num(3) + coder(b"\x00") * 3 + num(0) + num(1) + num(1) + num(1)], [[1, 1, 1]])
        + files_info(["a"]) + b"\x00", b"x"), "list"),
    # An LZMA coder declaring a 4 GiB dictionary and 4 GiB of output: past the
    # decoder memory limit, refused before anything is allocated.
    "dictionary-over-the-limit": (archive(b"\x01\x04" + streams_info([16], [lzma_folder(0xFFFFFFFF)], [[1 << 32]])
                                          + files_info(["big.bin"]) + b"\x00", bytes(16)), "extract"),
    # An encoded header that claims to unpack to a terabyte.
    "terabyte-header": (archive(b"\x17" + streams_info([16], [lzma_folder(1 << 20)], [[1 << 40]]), bytes(16)),
                        "list"),
}


@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_headers_fail_fast(service, workdir, case):
    data, stage = HOSTILE[case]
    (workdir / "content" / "h.7z").write_bytes(data)
    started = time.monotonic()
    r = request("/api/list?" + q(file="h.7z"))
    if stage == "list":
        assert r.status == 500, r.body
        assert r.json()["enError"] == "Failed to list archive files"
    else:
        assert r.status == 200, r.body
        name = r.json()["files"][0]["name"]
        r = request("/api/extract?" + q(archive="h.7z", file=name, action="preview"))
        assert r.status == 500, r.body[:200]
        assert "limit" in r.json()["details"]
    assert time.monotonic() - started < 2
    assert request("/api/ping").status == 200


def test_hostile_dictionaries_end_quickly(service, workdir):
    for name in ("7z-lzma-dict-2g.7z", "7z-lzma-dict-4g.7z"):
        shutil.copy(FIXTURES / "hostile" / name, workdir / "content" / name)
        started = time.monotonic()
        for f in listing(name):
            # Some entries are damaged: their reply ends early (or, before
            # the first byte, is an error); none may take long.
            try:
                r = request("/api/extract?" + q(archive=name, file=f["path"], action="preview"))
                assert r.status in (200, 500), f
            except http.client.IncompleteRead:
                pass
        assert time.monotonic() - started < 2, name
    assert request("/api/ping").status == 200


# --- LZMA2 cut into blocks: decoded on several threads, and entries deep in a
# solid folder started at the last block before them ---

BLOCKS = {
    "mmt1": ["-mmt=1"],  # one block: one thread
    "mmt2": ["-mmt=2"],
    "mmt4": ["-mmt=4"],
    "mmt1-bcj": ["-mmt=1", "-mf=BCJ"],
    "mmt2-bcj": ["-mmt=2", "-mf=BCJ"],
    "mmt4-arm64": ["-mmt=4", "-mf=ARM64"],
    # Blocks too large to hold whole: one decoder, started at the entry's block.
    "large-blocks": ["-mmt=2", "-m0=LZMA2:c=5m"],
}


@pytest.mark.parametrize("case", list(BLOCKS))
def test_lzma2_blocks_match_7zz(service, workdir, case):
    src = workdir / "src"
    src.mkdir()
    r = random.Random(11)
    # About 7 MB: text that compresses a little, machine-code-like bytes, and
    # files of a few bytes between them, so entries begin inside every block.
    for i in range(6):
        body = base64.b64encode(r.randbytes(600_000)) + CODE[: 200_000 + i * 10_000] + r.randbytes(i * 70_001)
        (src / f"part{i}.bin").write_bytes(body)
        (src / f"small{i}.bin").write_bytes(bytes([i]) * (i + 1))
    path = workdir / "content" / "a.7z"
    subprocess.run(["7zz", "a", "-bso0", "-bsp0", "-mx=1", *BLOCKS[case], str(path), "."], cwd=src, check=True)
    out = workdir / "out"
    subprocess.run(["7zz", "x", "-bso0", "-bsp0", f"-o{out}", str(path)], check=True)
    check_against_7zz(path, "a.7z", extracted=out)


def test_lzma2_resets_of_every_chunk_kind_preview_range_and_extract(service, workdir):
    # -mx=3 cuts blocks of 16 MiB by default; here 1 MiB, over stretches of
    # random bytes (blocks that begin there reset the dictionary with an
    # uncompressed chunk, 0x01) and of text (with an LZMA chunk, 0xE0 and up).
    r = random.Random(25)
    stretch = 700_000
    body = b"".join(r.randbytes(stretch) if i % 2 == 0 else base64.b64encode(r.randbytes(stretch * 3 // 4))
                    for i in range(9))
    src = workdir / "src"
    src.mkdir()
    (src / "first.bin").write_bytes(b"a small entry before the large one")
    (src / "mixed.bin").write_bytes(body)
    path = workdir / "content" / "a.7z"
    subprocess.run(["7zz", "a", "-bso0", "-bsp0", "-mx=3", "-mmt=2", "-m0=LZMA2:c=1m", str(path), "."],
                   cwd=src, check=True)
    data = path.read_bytes()
    pos, kinds = 32, set()
    while data[pos]:  # the chunk headers of the one packed stream
        c = data[pos]
        if c in (1, 2):
            kinds.add(c)
            pos += 3 + (data[pos + 1] << 8 | data[pos + 2]) + 1
        else:
            kinds.add(c & 0xE0)
            pos += (6 if c >= 0xC0 else 5) + (data[pos + 3] << 8 | data[pos + 4]) + 1
    assert {0x01, 0xE0} <= kinds, kinds

    check_against_7zz(path, "a.7z")
    n = len(body)
    for first, last in ((0, 99), (3_000_000, 3_999_999), (n - 5000, n - 1), (1_048_570, 2_097_160)):
        got = request("/api/extract?" + q(archive="a.7z", file="mixed.bin", action="preview"),
                      headers={"Range": f"bytes={first}-{last}"})
        assert got.status == 206 and got.body == body[first:last + 1], (first, last)
    got = request("/api/extract?" + q(archive="a.7z", file="mixed.bin", action="extract"))
    assert got.status == 200, got.body
    assert (workdir / "content" / "mixed.bin").read_bytes() == body


# --- RISC-V: our own decoder of 7-Zip's RISCV filter, against 7zz ---

def riscv_like(n, seed):
    """Bytes that look like RISC-V code: JAL and AUIPC followed by an
    instruction that reads its register (or one that does not), AUIPC with rd
    x0 or x2, some shaped like the filter's own converted pairs, 16-bit
    instructions that shift the alignment, random words, and short runs of
    random bytes."""
    r = random.Random(seed)
    out = bytearray()

    def reg():
        return r.choice([0, 1, 2, 5, 10, 11, r.randrange(32)])

    while len(out) < n:
        k = r.randrange(10)
        if k == 0:  # JAL
            out += struct.pack("<I", 0x6F | reg() << 7 | r.getrandbits(20) << 12)
        elif k in (1, 2):  # AUIPC and a second instruction
            rd = reg()
            rs1 = rd if r.random() < 0.8 else reg()
            low = r.choice([0x13, 0x67, 0x03, 0x23, 0x07, r.getrandbits(7)])
            out += struct.pack("<II", 0x17 | rd << 7 | r.getrandbits(20) << 12,
                               low | r.getrandbits(8) << 7 | rs1 << 15 | r.getrandbits(12) << 20)
        elif k == 3:  # AUIPC rd=x2 with the look of a converted pair
            out += struct.pack("<II", 0x17 | 2 << 7 | 3 << 12 | r.getrandbits(13) << 14 | reg() << 27,
                               r.getrandbits(32))
        elif k == 4:  # a 16-bit instruction
            out += struct.pack("<H", r.getrandbits(16) & ~3 | r.randrange(3))
        elif k == 5:
            out += r.randbytes(r.randrange(1, 9))
        else:
            out += struct.pack("<I", r.getrandbits(32) | 3)
    return bytes(out[:n])


# Sizes around the filter's 8-byte look-ahead and its 64 KiB buffer, so that
# instructions straddle every kind of boundary; in a solid folder the entries
# follow each other, so their ends fall at every alignment too.
RISCV_SIZES = [0, 1, 7, 8, 9, 4_093, 65_535, 65_536, 65_537, 65_536 * 2 + 5, 65_536 * 3 - 3, 1_000_003]


@pytest.mark.parametrize("solid", ["solid", "nonsolid"])
@pytest.mark.parametrize("method", ["LZMA", "LZMA2"])
def test_riscv_filter_matches_7zz(service, workdir, method, solid):
    src = workdir / "src"
    src.mkdir()
    for i, size in enumerate(RISCV_SIZES):
        (src / f"code-{size}.bin").write_bytes(riscv_like(size, i))
    for size in (9, 65_537, 300_001):
        (src / f"random-{size}.bin").write_bytes(random.Random(size).randbytes(size))
    path = workdir / "content" / "a.7z"
    solid_flag = ["-ms=on"] if solid == "solid" else ["-ms=off"]
    subprocess.run(["7zz", "a", "-bso0", "-bsp0", f"-m0={method}", "-mf=RISCV", *solid_flag, str(path), "."],
                   cwd=src, check=True)
    assert all("RISCV" in e["Method"] for e in slt(path) if e["Size"] not in ("", "0")), slt(path)
    check_against_7zz(path, "a.7z")


def test_riscv_filter_over_lzma2_blocks_matches_7zz(service, workdir):
    # LZMA2 cut into blocks decoded on worker threads, the filter after them;
    # a text file between two code files moves the second off alignment.
    src = workdir / "src"
    src.mkdir()
    (src / "a-code.bin").write_bytes(riscv_like(3_000_001, 21))
    (src / "b-base64.dat").write_bytes(base64.b64encode(random.Random(3).randbytes(500_001)))
    (src / "c-code.bin").write_bytes(riscv_like(2_000_000, 22))
    path = workdir / "content" / "a.7z"
    subprocess.run(["7zz", "a", "-bso0", "-bsp0", "-mx=1", "-mmt=2", "-m0=LZMA2:c=512k", "-mf=RISCV", str(path), "."],
                   cwd=src, check=True)
    check_against_7zz(path, "a.7z")
