"""Plain tar, tar inside bzip2/xz/Zstandard, single .bz2/.xz/.zst files and the comic book endings."""
import io
import os
import subprocess
import tarfile
import zipfile

import pytest

from conftest import q, request
from test_gzip import extract, listing, local, put
from test_rar import rar5

MTIME = 1700000000

COMPRESSORS = {
    "none": None,
    "bzip2": ["bzip2", "-c"],
    "xz": ["xz", "-c"],
    "zstd": ["zstd", "-q", "-c"],
}

TAR_ENDINGS = [
    (".tar", "none"), (".cbt", "none"),
    (".tar.bz2", "bzip2"), (".tbz2", "bzip2"), (".tbz", "bzip2"),
    (".tar.xz", "xz"), (".txz", "xz"),
    (".tar.zst", "zstd"), (".tzst", "zstd"),
]


def compress(kind, data, *extra):
    if COMPRESSORS[kind] is None:
        return data
    return subprocess.run(COMPRESSORS[kind] + list(extra), input=data, stdout=subprocess.PIPE, check=True).stdout


def tar_bytes(members, fmt=tarfile.PAX_FORMAT):
    """members: [(name, data or None for a directory)]."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as tf:
        for name, data in members:
            ti = tarfile.TarInfo(name)
            ti.mtime = MTIME
            if data is None:
                ti.type = tarfile.DIRTYPE
                tf.addfile(ti)
            else:
                ti.size = len(data)
                tf.addfile(ti, io.BytesIO(data))
    return buf.getvalue()


TEXT = b"0123456789abcdef" * 10000  # 160000 bytes, past the text preview's limit
BLOB = os.urandom(300000)


@pytest.mark.parametrize("ending,kind", TAR_ENDINGS)
def test_tar_formats_list_preview_and_extract(service, workdir, ending, kind):
    rel = "x/a" + ending
    put(workdir, rel, compress(kind, tar_bytes([
        ("docs/", None),
        ("docs/util.c", b"int x;\n"),
        ("big.txt", TEXT),
        ("blob.bin", BLOB),
        ("docs/util.c", b"second copy\n"),
    ])))
    got = listing(rel)
    assert [e["name"] for e in got] == ["docs/", "big.txt", "blob.bin", "docs/util.c", "docs/util.c"]
    assert got[0]["isDir"] is True
    assert got[2] == {"name": "blob.bin", "path": "blob.bin", "size": len(BLOB), "isDir": False,
                      "modTime": local(MTIME)}

    r = extract(rel, "big.txt")
    assert r.status == 200 and r.body == TEXT[:102400]
    r = extract(rel, "blob.bin")
    assert r.status == 200 and r.body == BLOB and r.header("Content-Type") == "application/octet-stream"
    for header, lo, hi in (("bytes=-10", len(BLOB) - 10, len(BLOB) - 1), ("bytes=1000-70000", 1000, 70000),
                           ("bytes=299999-", 299999, 299999)):
        r = extract(rel, "blob.bin", headers={"Range": header})
        assert r.status == 206 and r.body == BLOB[lo:hi + 1], header
        assert r.header("Content-Range") == f"bytes {lo}-{hi}/{len(BLOB)}"
    r = extract(rel, "docs/util.c", action="extract")
    assert r.status == 200, r.body
    assert (workdir / "content" / "x" / "util.c").read_bytes() == b"int x;\n"  # the first of that name
    r = extract(rel, "docs/util.c", action="extract")
    assert r.status == 409 and r.json()["overwrite"] is True
    r = extract(rel, "nope.txt")
    assert r.status == 500 and r.json()["details"].endswith("错误: http: no such file")


def damage(kind, data):
    """The stream with its own integrity data (and only that) made wrong."""
    b = bytearray(data)
    if kind == "xz":
        b[-12] ^= 1  # the stream footer's CRC32
    elif kind == "bzip2":
        b[-2] ^= 1  # the combined stream CRC
    else:
        b[-1] ^= 1  # the frame's content checksum
    return bytes(b)


@pytest.mark.parametrize("kind,error", [
    ("bzip2", "bzip2: damaged BZip2 data"),
    ("xz", "xz: damaged compressed data"),
    ("zstd", "zstd: damaged Zstandard data"),
])
def test_damaged_or_cut_stream_fails_the_listing(service, workdir, kind, error):
    data = compress(kind, tar_bytes([("a.bin", os.urandom(50000)), ("b.txt", b"b\n")]))
    put(workdir, "d.tar." + {"bzip2": "bz2", "xz": "xz", "zstd": "zst"}[kind], damage(kind, data))
    rel = "d.tar." + {"bzip2": "bz2", "xz": "xz", "zstd": "zst"}[kind]
    r = request("/api/list?" + q(file=rel))
    assert r.status == 500 and r.json()["enError"] == "Failed to list archive files"
    assert error in r.json()["details"]

    put(workdir, rel, data[: len(data) // 2])
    r = request("/api/list?" + q(file=rel))
    assert r.status == 500 and "files" not in r.json()


def test_tar_xz_of_several_blocks_and_streams(service, workdir):
    entries = [(f"f{i:02d}.bin", os.urandom(40000)) for i in range(30)]
    data = tar_bytes(entries)
    # blocks of 64 KiB decoded on two threads, then a second stream appended
    packed = compress("xz", data, "-T2", "--block-size=65536") + compress("xz", b"\0" * 1024)
    put(workdir, "m.tar.xz", packed)
    assert [e["name"] for e in listing("m.tar.xz")] == [n for n, _ in entries]
    assert extract("m.tar.xz", "f29.bin").body == entries[29][1]


def test_xz_beyond_the_decoder_memory_limit_is_refused(service, workdir):
    put(workdir, "huge.tar.xz", compress("xz", tar_bytes([("a", b"a")]), "--lzma2=dict=128MiB"))
    r = request("/api/list?" + q(file="huge.tar.xz"))
    assert r.status == 500
    assert "xz: the data needs more decoder memory than allowed" in r.json()["details"]


@pytest.mark.parametrize("rel,kind,name", [
    ("notes.txt.bz2", "bzip2", "notes.txt"),
    ("logs/app.LOG.XZ", "xz", "app.LOG"),
    ("clip.mp4.zst", "zstd", "clip.mp4"),
    (".xz", "xz", ".xz"),
])
def test_single_compressed_file(service, workdir, rel, kind, name):
    payload = os.urandom(200000)
    p = put(workdir, rel, compress(kind, payload))
    os.utime(p, (MTIME, MTIME))
    assert listing(rel) == [{"name": name, "path": name, "size": -1, "isDir": False, "modTime": local(MTIME)}]
    r = extract(rel, name)
    assert r.status == 200 and r.body == payload
    r = extract(rel, name, headers={"Range": "bytes=-100"})
    assert r.status == 206 and r.body == payload[-100:]
    assert r.header("Content-Range") == f"bytes {len(payload) - 100}-{len(payload) - 1}/{len(payload)}"
    r = extract(rel, name, action="extract")
    assert r.status == 500
    upper = {"bzip2": "BZIP2", "xz": "XZ", "zstd": "ZSTD"}[kind]
    assert r.json()["details"].endswith(f"错误: {upper} 文件不支持解压操作")


@pytest.mark.parametrize("kind,rel", [("bzip2", "d.bin.bz2"), ("xz", "d.bin.xz"), ("zstd", "d.bin.zst")])
def test_single_file_with_a_damaged_check_never_succeeds(service, workdir, kind, rel):
    put(workdir, rel, damage(kind, compress(kind, os.urandom(100000))))
    try:
        r = extract(rel, "d.bin")
    except Exception:  # the reply began and was cut off
        return
    assert r.status == 500 and kind in r.json()["details"]


def test_comic_book_endings(service, workdir):
    page = os.urandom(5000)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("001.jpg", page)
    put(workdir, "c/a.cbz", buf.getvalue())
    put(workdir, "c/a.cbr", rar5([("001.jpg", page)]))
    put(workdir, "c/a.cbt", tar_bytes([("001.jpg", page)]))
    seven = workdir / "content" / "c" / "a.cb7"
    src = workdir / "src"
    src.mkdir()
    (src / "001.jpg").write_bytes(page)
    subprocess.run(["7zz", "a", "-t7z", "-bso0", "-bsp0", str(seven), str(src / "001.jpg")], check=True)
    for rel in ("c/a.cbz", "c/a.cbr", "c/a.cbt", "c/a.cb7"):
        assert [e["name"] for e in listing(rel)] == ["001.jpg"], rel
        r = extract(rel, "001.jpg")
        assert (r.status, r.body, r.header("Content-Type")) == (200, page, "image/jpeg"), rel


@pytest.mark.parametrize("rel", ["s.zip", "s.tar", "s.7z"])
def test_stored_entries_serve_ranges_from_their_first_byte(service, workdir, rel):
    data = os.urandom(3 << 20)
    if rel.endswith(".7z"):
        src = workdir / "src"
        src.mkdir()
        (src / "lead.bin").write_bytes(b"x" * 1000)
        (src / "big.bin").write_bytes(data)
        subprocess.run(["7zz", "a", "-t7z", "-m0=Copy", "-bso0", "-bsp0", str(workdir / "content" / rel),
                        str(src / "lead.bin"), str(src / "big.bin")], check=True)
    elif rel.endswith(".zip"):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
            z.writestr("lead.bin", b"x" * 1000)
            z.writestr("big.bin", data)
        put(workdir, rel, buf.getvalue())
    else:
        put(workdir, rel, tar_bytes([("lead.bin", b"x" * 1000), ("big.bin", data)]))
    size = len(data)
    for header, lo, hi in (("bytes=-1048576", size - 1048576, size - 1), (f"bytes={size - 1}-", size - 1, size - 1),
                           ("bytes=1000000-1000099", 1000000, 1000099)):
        r = extract(rel, "big.bin", headers={"Range": header})
        assert r.status == 206 and r.body == data[lo:hi + 1], header
        assert r.header("Content-Range") == f"bytes {lo}-{hi}/{size}"
