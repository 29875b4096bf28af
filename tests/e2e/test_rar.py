"""RAR archives over HTTP: listing, preview with ranges, extraction, bad input."""
import json
import os
import shutil
import struct
import subprocess
import zlib
from pathlib import Path

import pytest

from conftest import FIXTURES, request, q

SAMPLES = FIXTURES / "rar"
READABLE = ["rar.rar", "rar_windows.rar", "rar_unicode.rar", "rar_compress_normal.rar", "rar_filter.rar",
            "rar_subblock.rar", "rar5_compressed.rar", "rar5_multiple_files.rar", "rar5_solid.rar",
            "rar5_owner.rar", "rar5_fileattr.rar"]


def _vint(v):
    out = b""
    while True:
        b, v = v & 0x7F, v >> 7
        if v:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def _block(body, data=b""):
    sized = _vint(len(body)) + body
    return struct.pack("<I", zlib.crc32(sized)) + sized + data


def rar5(entries):
    """A RAR 5 archive of stored files: [(name, bytes)]."""
    out = b"Rar!\x1a\x07\x01\x00" + _block(_vint(1) + _vint(0) + _vint(0))
    for name, data in entries:
        name = name.encode()
        body = (_vint(2) + _vint(2) + _vint(len(data)) + _vint(6) + _vint(len(data)) + _vint(0o100644)
                + struct.pack("<II", 1700000000, zlib.crc32(data)) + _vint(0) + _vint(1)
                + _vint(len(name)) + name)
        out += _block(body, data)
    return out + _block(_vint(5) + _vint(0) + _vint(0))


def stored_crcs(path):
    """Each file entry's CRC-32 as the archive stores it."""
    listing = json.loads(subprocess.run(["lsar", "-j", str(path)], capture_output=True, check=True,
                                        stdin=subprocess.DEVNULL).stdout)
    out = {}
    for e in listing["lsarContents"]:
        if e.get("XADIsDirectory"):
            continue
        crc = e.get("RAR5CRC32", e.get("RARCRC32"))
        out[e["XADFileName"]] = (crc, e.get("XADFileSize", 0))
    return out


@pytest.fixture
def samples(workdir):
    dest = workdir / "content" / "rar"
    shutil.copytree(SAMPLES, dest)
    for p in dest.iterdir():
        p.chmod(0o644)
    dest.chmod(0o755)
    return dest


def extract(archive, file, action, **extra):
    return request("/api/extract?" + q(archive=archive, file=file, action=action, **extra))


def test_every_sample_lists_and_previews_bytes_matching_stored_crc(service, samples):
    for name in READABLE:
        r = request("/api/list?" + q(file=f"rar/{name}"))
        assert r.status == 200, (name, r.body)
        files = r.json()["files"]
        kinds = [f["isDir"] for f in files]
        assert kinds == sorted(kinds, reverse=True), name
        crcs = stored_crcs(samples / name)
        assert {f["path"] for f in files if not f["isDir"]} == set(crcs), name
        for path, (crc, size) in crcs.items():
            r = extract(f"rar/{name}", path, "preview")
            assert r.status == 200, (name, path, r.body[:300])
            assert len(r.body) == size and zlib.crc32(r.body) == crc, (name, path)
            # http.client reads header bytes as Latin-1.
            disposition = r.header("Content-Disposition").encode("latin-1").decode()
            assert disposition == f'inline; filename="{path}"'
            assert r.header("Accept-Ranges") == "bytes"
    # No preview copy outlives its request.
    assert not [p for p in (service.workdir / "temp" / "temp_files").glob("rar-preview*")]


def test_preview_ranges_and_no_text_cut(service, workdir):
    text = b"".join(b"line %06d of a long text entry\n" % i for i in range(10000))  # ~310 KiB
    body = bytes(range(256)) * 3 + bytes(232)  # 1000 bytes
    (workdir / "content" / "t.rar").write_bytes(rar5([("docs/long.txt", text), ("docs/manual.pdf", body)]))

    r = extract("t.rar", "docs/long.txt", "preview")
    assert (r.status, r.body) == (200, text)
    assert r.header("Content-Type").startswith("text/plain")

    cases = [
        ({}, 200, body, None, "bytes"),
        ({"Range": "bytes=-100"}, 206, body[900:], "bytes 900-999/1000", "bytes"),
        ({"Range": "bytes=999-"}, 206, body[999:], "bytes 999-999/1000", "bytes"),
        ({"Range": "bytes=500-2000"}, 206, body[500:], "bytes 500-999/1000", "bytes"),
        ({"Range": "bytes=1000-"}, 416, b"", "bytes */1000", None),
        ({"Range": "bytes=abc"}, 200, body, None, "bytes"),
        ({"Range": "items=0-99"}, 200, body, None, "none"),
    ]
    for headers, status, expected, content_range, accept in cases:
        r = request("/api/extract?" + q(archive="t.rar", file="docs/manual.pdf", action="preview"), headers)
        assert (r.status, r.body) == (status, expected), headers
        assert r.header("Content-Range") == content_range
        assert r.header("Accept-Ranges") == accept
        if status != 416:
            assert r.header("Content-Type") == "application/pdf"
            assert r.header("Content-Disposition") == 'inline; filename="docs/manual.pdf"'
    assert "rar-preview" in service.log()
    assert not list((workdir / "temp" / "temp_files").glob("rar-preview*"))


def test_extraction_reply_existing_target_and_modes(service, samples):
    r = extract("rar/rar5_fileattr.rar", "readonly.txt", "extract")
    assert r.status == 200, r.body
    out = samples / "readonly.txt"
    assert r.json() == {"debugPath": str(out), "message": "文件已解压到 " + str(out), "path": "readonly.txt",
                        "success": True}
    assert out.stat().st_mode & 0o777 == 0o644  # Windows-made, read-only attribute

    r = extract("rar/rar_windows.rar", "testdir/test.txt", "extract")
    assert r.status == 200
    assert (samples / "test.txt").stat().st_mode & 0o777 == 0o666
    before = (samples / "test.txt").read_bytes()

    r = extract("rar/rar.rar", "testdir/test.txt", "extract")
    assert r.status == 500
    assert r.json()["error"] == "解压文件失败"
    assert "解压文件失败: 文件已存在: content/rar/test.txt" in r.json()["details"]
    assert (samples / "test.txt").read_bytes() == before

    r = extract("rar/rar.rar", "testdir/test.txt", "extract", overwrite="true")
    assert r.status == 200
    assert (samples / "test.txt").stat().st_mode & 0o777 == 0o644

    r = extract("rar/rar5_solid.rar", "test4.bin", "extract")
    assert r.status == 200
    assert zlib.crc32((samples / "test4.bin").read_bytes()) == stored_crcs(samples / "rar5_solid.rar")["test4.bin"][0]

    r = extract("rar/rar.rar", "testdir", "anything")
    assert (r.status, r.body) == (200, '{"message":"目录信息已获取","success":true}'.encode())


def _fds(pid):
    """The service's open descriptors other than sockets (connections close on their own time)."""
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if not target.startswith("socket:"):
            out.append(target)
    return sorted(out)


def _children(pid):
    out = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        out += (task / "children").read_text().split()
    return out


def test_bad_input_gives_messages_without_leaks(service, samples, workdir):
    (workdir / "content" / "junk.rar").write_bytes(os.urandom(4096))
    (workdir / "content" / "zip.rar").write_bytes(b"PK\x05\x06" + bytes(18))
    good = rar5([("a.txt", b"x" * 1000), ("b.txt", b"y" * 1000), ("c.txt", b"z" * 1000)])
    (workdir / "content" / "cut.rar").write_bytes(good[:2100])
    pid = service.proc.pid
    # Warm up, then take the descriptor count.
    request("/api/list?" + q(file="rar/rar.rar"))
    fds = _fds(pid)

    list_cases = [
        ("junk.rar", "无法创建 RAR 解压器: not a RAR archive"),
        ("zip.rar", "无法创建 RAR 解压器: not a RAR archive"),
        ("cut.rar", "读取 RAR 条目失败: "),
        ("rar/rar_encryption_header.rar", "无法创建 RAR 解压器: "),
        ("missing.rar", "无法打开 RAR 文件: "),
    ]
    for archive, message in list_cases:
        r = request("/api/list?" + q(file=archive))
        assert r.status == 500, archive
        assert r.json()["error"] == "列出压缩包内容失败"
        assert "错误: " + message in r.json()["details"], (archive, r.json()["details"])

    extract_cases = [
        ("rar/rar_encryption_data.rar", "foo.txt", "preview", "预览文件失败: 创建临时文件失败: "),
        ("rar/rar5_encrypted.rar", "d.txt", "extract", "解压文件失败: 写入文件失败: "),
        ("rar/rar.rar", "TestDir/Test.txt", "preview", "文件未找到: TestDir/Test.txt"),
        ("rar/rar.rar", "test.txt", "delete", "无效的操作类型: delete"),
    ]
    for archive, file, action, message in extract_cases:
        r = extract(archive, file, action)
        assert r.status == 500, (archive, file)
        assert "错误: " + message in r.json()["details"], r.json()["details"]
    assert not (samples / "d.txt").exists()

    assert _fds(pid) == fds
    assert _children(pid) == []
