"""ZIP archives end to end: listing, previews with ranges, extraction, bad input."""
import http.client
import os
import shutil
import struct
import subprocess
import time
import zipfile
import zlib

import pytest

from conftest import PORT, q, request


def dos_fields(data, index, time_field, date_field):
    """Rewrites the MS-DOS time and date of the index-th central directory record."""
    at = -1
    for _ in range(index + 1):
        at = data.index(b"PK\x01\x02", at + 1)
    return data[:at + 12] + struct.pack("<HH", time_field, date_field) + data[at + 16:]


def python_zip(path):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("docs/", (2023, 5, 6, 7, 8, 10)), b"")
        z.writestr(zipfile.ZipInfo("docs/a.txt", (2023, 5, 6, 7, 8, 11)), b"hello", zipfile.ZIP_DEFLATED)
        z.writestr(zipfile.ZipInfo("zero.bin", (1980, 1, 1, 0, 0, 0)), b"0123456789")
        dos = zipfile.ZipInfo("dosdir", (2020, 2, 29, 23, 59, 58))
        dos.create_system = 0
        dos.external_attr = 0x10
        z.writestr(dos, b"")
        z.writestr(zipfile.ZipInfo("B.txt", (2001, 12, 31, 0, 0, 0)), b"b" * 3)
    data = path.read_bytes()
    path.write_bytes(dos_fields(data, 2, 0, 0))


def test_lists_python_zipfile_archive(service, workdir):
    python_zip(workdir / "content" / "py.ZIP")
    r = request("/api/list?" + q(file="py.ZIP"))
    assert r.status == 200, r.body
    assert r.json() == {"files": [
        {"name": "docs/", "path": "docs/", "size": 0, "isDir": True, "modTime": "2023-05-06 07:08:10"},
        {"name": "dosdir", "path": "dosdir", "size": 0, "isDir": True, "modTime": "2020-02-29 23:59:58"},
        {"name": "B.txt", "path": "B.txt", "size": 3, "isDir": False, "modTime": "2001-12-31 00:00:00"},
        {"name": "docs/a.txt", "path": "docs/a.txt", "size": 5, "isDir": False, "modTime": "2023-05-06 07:08:10"},
        {"name": "zero.bin", "path": "zero.bin", "size": 10, "isDir": False, "modTime": "1979-11-30 00:00:00"},
    ]}


def test_lists_infozip_archive_in_local_time_without_extended_stamps(service, workdir):
    src = workdir / "src"
    (src / "docs" / "sub").mkdir(parents=True)
    (src / "docs" / "sub" / "r.txt").write_text("report\n" * 1000)
    (src / "top.bin").write_bytes(os.urandom(4096))
    stamp = 1700000000  # even second
    for p in [src / "docs" / "sub" / "r.txt", src / "top.bin", src / "docs" / "sub", src / "docs"]:
        os.utime(p, (stamp, stamp))
    env = dict(os.environ, TZ="Asia/Shanghai")
    subprocess.run(["zip", "-qr", str(workdir / "content" / "info.zip"), "docs", "top.bin"], cwd=src, check=True, env=env)
    r = request("/api/list?" + q(file="info.zip"))
    assert r.status == 200, r.body
    # DOS fields hold the local time of the zip run (UTC+8), not the service's zone
    when = "2023-11-15 06:13:20"
    assert r.json()["files"] == [
        {"name": "docs/", "path": "docs/", "size": 0, "isDir": True, "modTime": when},
        {"name": "docs/sub/", "path": "docs/sub/", "size": 0, "isDir": True, "modTime": when},
        {"name": "docs/sub/r.txt", "path": "docs/sub/r.txt", "size": 7000, "isDir": False, "modTime": when},
        {"name": "top.bin", "path": "top.bin", "size": 4096, "isDir": False, "modTime": when},
    ]
    r = request("/api/extract?" + q(archive="info.zip", file="docs/sub/r.txt", action="preview"))
    assert (r.status, r.body) == (200, b"report\n" * 1000)


def test_empty_archive_and_duplicates_and_raw_names(service, workdir):
    with zipfile.ZipFile(workdir / "content" / "empty.zip", "w"):
        pass
    assert request("/api/list?" + q(file="empty.zip")).body == b'{"files":null}'

    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with zipfile.ZipFile(workdir / "content" / "dup.zip", "w") as z:
            z.writestr("a.txt", b"first")
            z.writestr("a.txt", b"second")
    files = request("/api/list?" + q(file="dup.zip")).json()["files"]
    assert [f["name"] for f in files] == ["a.txt", "a.txt"]
    assert request("/api/extract?" + q(archive="dup.zip", file="a.txt")).body == b"first"
    r = request("/api/extract?" + q(archive="dup.zip", file="A.TXT"))
    assert r.status == 500
    assert r.json()["details"].endswith("错误: http: no such file")

    # A name stored in a legacy code page (GBK, no UTF-8 flag) is matched by its raw bytes.
    gbk = "报告.txt".encode("gbk")
    data = bytearray(zipfile_bytes({"XXXX.txt": b"legacy"}))
    data = bytes(data).replace(b"XXXX.txt", gbk)
    (workdir / "content" / "gbk.zip").write_bytes(data)
    assert request("/api/list?" + q(file="gbk.zip")).status == 200
    r = request("/api/extract?archive=gbk.zip&file=" + "".join("%%%02X" % b for b in gbk))
    assert (r.status, r.body) == (200, b"legacy")


def zipfile_bytes(entries, method=zipfile.ZIP_STORED):
    import io
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data in entries.items():
            z.writestr(name, data)
    return buf.getvalue()


def test_text_preview_is_cut_and_ignores_ranges(service, workdir):
    body = bytes(range(32, 127)) * 2000
    (workdir / "content" / "t.zip").write_bytes(zipfile_bytes({"notes/long.txt": body, "short.txt": b"0123456789"},
                                                               zipfile.ZIP_DEFLATED))
    r = request("/api/extract?" + q(archive="t.zip", file="notes/long.txt", action="preview"), {"Range": "bytes=5-9"})
    assert r.status == 200
    assert r.body == body[:102400]
    assert r.header("Content-Disposition") == 'inline; filename="long.txt"'
    assert r.header("Content-Range") is None
    r = request("/api/extract?" + q(archive="t.zip", file="short.txt"))
    assert (r.status, r.body) == (200, b"0123456789")


RANGES = [
    ("bytes=0-", 206, "bytes 0-999/1000", (0, 999)),
    ("bytes=100-199", 206, "bytes 100-199/1000", (100, 199)),
    ("bytes=500-2000", 206, "bytes 500-999/1000", (500, 999)),  # the end is clamped
    ("bytes=-100", 206, "bytes 900-999/1000", (900, 999)),  # the last 100 bytes
    ("bytes=-2000", 206, "bytes 0-999/1000", (0, 999)),
    ("bytes=999-999", 206, "bytes 999-999/1000", (999, 999)),
    ("bytes=1000-", 416, "bytes */1000", None),
    ("bytes=-0", 416, "bytes */1000", None),
    # Invalid syntax and several ranges are ignored: the whole entry, as without the header.
    ("bytes=0-99,200-299", 200, None, "bytes"),
    ("bytes=100", 200, None, "bytes"),
    ("bytes=abc-def", 200, None, "bytes"),
    ("bytes=", 200, None, "bytes"),
    ("bytes=+5-+9", 200, None, "bytes"),
    ("bytes=200-100", 200, None, "bytes"),
    ("Bytes=0-99", 200, None, "none"),
    ("items=0-99", 200, None, "none"),
    (None, 200, None, "bytes"),
]


@pytest.mark.parametrize("method", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])
def test_range_preview_table(service, workdir, method):
    data = os.urandom(1000)
    (workdir / "content" / "m.zip").write_bytes(zipfile_bytes({"media/clip.mp4": data, "empty.bin": b""}, method))
    url = "/api/extract?" + q(archive="m.zip", file="media/clip.mp4", action="preview")
    for header, status, content_range, span in RANGES:
        r = request(url, {"Range": header} if header else {})
        assert r.status == status, header
        assert r.header("Content-Range") == content_range, header
        if status == 206:
            assert r.body == data[span[0]:span[1] + 1], header
            assert r.header("Content-Length") == str(span[1] - span[0] + 1)
            assert r.header("Accept-Ranges") == "bytes"
            assert r.header("Content-Type") == "video/mp4"
            assert r.header("Content-Disposition") == 'inline; filename="clip.mp4"'
        elif status == 200:
            assert r.body == data, header
            assert r.header("Accept-Ranges") == span, header
        else:
            assert r.body == b"" and r.header("Content-Type") is None
    r = request("/api/extract?" + q(archive="m.zip", file="empty.bin"), {"Range": "bytes=0-"})
    assert (r.status, r.header("Content-Range")) == (416, "bytes */0")
    temp = workdir / "temp" / "temp_files"
    assert not temp.exists() or not [p for p in temp.iterdir() if p.name.startswith("preview-range")]


def test_extract_modes_conflict_and_overwrite(service, workdir):
    (workdir / "content" / "work").mkdir()
    (workdir / "content" / "work" / "a.zip").write_bytes(zipfile_bytes(
        {"x/run.sh": b"#!/bin/sh\n", "Photo.JPG": b"jpg", "docs/README": b"read me", "docs/": b""},
        zipfile.ZIP_DEFLATED))
    for entry, name, mode in [("x/run.sh", "run.sh", 0o755), ("Photo.JPG", "Photo.JPG", 0o644),
                              ("docs/README", "README", 0o755)]:
        r = request("/api/extract?" + q(archive="work/a.zip", file=entry, action="extract"))
        assert r.status == 200, r.body
        target = workdir / "content" / "work" / name
        assert r.json() == {"debugPath": str(target), "message": "文件已解压到 " + str(target),
                            "path": name, "success": True}
        assert target.stat().st_mode & 0o7777 == mode, entry

    target = workdir / "content" / "work" / "run.sh"
    target.write_bytes(b"mine")
    for flag in ("TRUE", "1", None):
        params = dict(archive="work/a.zip", file="x/run.sh", action="extract")
        if flag:
            params["overwrite"] = flag
        r = request("/api/extract?" + q(**params))
        assert r.status == 409
        assert r.body.decode() == ('{"details":"content/work/run.sh","enError":"File already exists",'
                                   '"error":"文件已存在","overwrite":true}')
    assert target.read_bytes() == b"mine"
    r = request("/api/extract?" + q(archive="work/a.zip", file="x/run.sh", action="extract", overwrite="true"))
    assert r.status == 200
    assert target.read_bytes() == b"#!/bin/sh\n"

    # "Extract" previews; a directory entry extracts as an empty file named after it
    r = request("/api/extract?" + q(archive="work/a.zip", file="Photo.JPG", action="Extract", overwrite="true"))
    assert (r.status, r.body, r.header("Content-Type")) == (200, b"jpg", "image/jpeg")
    r = request("/api/extract?" + q(archive="work/a.zip", file="docs/", action="extract"))
    assert r.status == 200
    assert (workdir / "content" / "work" / "docs").read_bytes() == b""


def test_symlink_and_fallback_to_working_directory(service, workdir):
    (workdir / "real.zip").write_bytes(zipfile_bytes({"r.txt": b"r"}))
    (workdir / "content" / "sub").mkdir()
    shutil.copy(workdir / "real.zip", workdir / "content" / "sub" / "inner.zip")
    # A link is followed while it stays under content/; one leaving it is missing.
    os.symlink(workdir / "content" / "sub" / "inner.zip", workdir / "content" / "link.zip")
    assert request("/api/list?" + q(file="link.zip")).json()["files"][0]["name"] == "r.txt"
    os.symlink(workdir / "real.zip", workdir / "content" / "out.zip")
    r = request("/api/list?" + q(file="out.zip"))
    assert r.status == 500
    assert r.json()["details"] == "文件路径: content/out.zip\n错误: open out.zip: No such file or directory"
    # not under content/: found by its bare name in the working directory
    r = request("/api/list?" + q(file="some/where/real.zip"))
    assert r.status == 200 and r.json()["files"][0]["name"] == "r.txt"
    r = request("/api/list?" + q(file="x/none.zip"))
    assert r.status == 500
    assert r.json()["details"] == "文件路径: content/x/none.zip\n错误: open none.zip: No such file or directory"


def hostile_archives():
    good = zipfile_bytes({"a.txt": b"a" * 100, "b.txt": b"b" * 100})
    cd = good.index(b"PK\x01\x02")
    second_cd = good.index(b"PK\x01\x02", cd + 1)
    # the second directory record points into the first entry's local header
    overlap = good[:second_cd + 42] + struct.pack("<I", 1) + good[second_cd + 46:]
    past_end = good[:cd + 42] + struct.pack("<I", 10 ** 9) + good[cd + 46:]
    nul = good.replace(b"a.txt", b"a\0txt")
    return [
        ("not a zip", b"just some text" * 10, "zip: not a valid zip file"),
        ("truncated", good[:len(good) - 30], "zip: not a valid zip file"),
        ("overlap", overlap, "zip: entries overlap"),
        ("offset past the end", past_end, "zip: data of entry 1 lies outside the file"),
        ("NUL in a name", nul, "zip: entry 1 has a NUL byte in its name"),
    ]


@pytest.mark.parametrize("what,data,message", hostile_archives())
def test_hostile_archives_answer_500_with_the_reader_message(service, workdir, what, data, message):
    (workdir / "content" / "h.zip").write_bytes(data)
    r = request("/api/list?" + q(file="h.zip"))
    assert r.status == 500, what
    assert r.json()["details"] == "文件路径: content/h.zip\n错误: " + message
    r = request("/api/extract?" + q(archive="h.zip", file="a.txt"))
    assert r.status == 500
    assert r.json()["details"] == "压缩包路径: content/h.zip\n文件路径: a.txt\n错误: " + message


def test_entry_failures_before_and_after_the_first_byte(service, workdir):
    big = os.urandom(3 * 1024 * 1024)
    raw = zipfile_bytes({"early.bin": b"x" * 5000, "late.bin": big, "packed.bin": b"p"}, zipfile.ZIP_DEFLATED)
    # break the deflate data of early.bin at its start, and the CRC of late.bin
    early = raw.index(b"early.bin") + len("early.bin")
    raw = raw[:early] + b"\xff\xff\xff" + raw[early + 3:]
    crc = struct.pack("<I", zlib.crc32(big))
    raw = raw.replace(crc, struct.pack("<I", zlib.crc32(big) ^ 1))
    (workdir / "content" / "f.zip").write_bytes(raw)
    # An imploded entry (method 6), which nothing here decodes.
    imploded = bytearray(zipfile_bytes({"packed.bin": b"p" * 100}))
    struct.pack_into("<H", imploded, 8, 6)
    struct.pack_into("<H", imploded, imploded.index(b"PK\x01\x02") + 10, 6)
    (workdir / "content" / "bz.zip").write_bytes(bytes(imploded))

    r = request("/api/extract?" + q(archive="f.zip", file="early.bin", action="preview"))
    assert r.status == 500
    assert r.header("Content-Type") == "application/json; charset=utf-8"
    assert r.json()["details"].startswith("压缩包路径: content/f.zip\n文件路径: early.bin\n错误: inflate: ")

    r = request("/api/extract?" + q(archive="bz.zip", file="packed.bin", action="preview"))
    assert r.status == 500
    assert r.json()["details"].endswith("错误: zip: unsupported compression method 6 (implode)")

    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    conn.request("GET", "/api/extract?" + q(archive="f.zip", file="late.bin", action="preview"))
    resp = conn.getresponse()
    assert resp.status == 200
    with pytest.raises(http.client.IncompleteRead) as got:
        resp.read()
    assert len(got.value.partial) <= len(big)
    conn.close()
    deadline = time.time() + 5
    while "zip: checksum error" not in service.log() and time.time() < deadline:
        time.sleep(0.05)
    assert "解压文件失败： zip: checksum error" in service.log()

    # extraction of the damaged entry fails without touching an existing file
    (workdir / "content" / "late.bin").write_bytes(b"old")
    r = request("/api/extract?" + q(archive="f.zip", file="late.bin", action="extract", overwrite="true"))
    assert r.status == 500
    assert r.json()["details"].endswith("错误: zip: checksum error")
    assert (workdir / "content" / "late.bin").read_bytes() == b"old"
