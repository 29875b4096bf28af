"""RAR archives over HTTP: listing, preview with ranges, extraction, bad input."""
import datetime
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import time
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


def rar5(entries, crc=True):
    """A RAR 5 archive of stored files: [(name, bytes)]; without crc, the
    entries carry no CRC-32 (so their data are unar's to give)."""
    out = b"Rar!\x1a\x07\x01\x00" + _block(_vint(1) + _vint(0) + _vint(0))
    for name, data in entries:
        name = name.encode()
        check = struct.pack("<I", zlib.crc32(data)) if crc else b""
        body = (_vint(2) + _vint(2) + _vint(len(data)) + _vint(6 if crc else 2) + _vint(len(data)) + _vint(0o100644)
                + struct.pack("<I", 1700000000) + check + _vint(0) + _vint(1)
                + _vint(len(name)) + name)
        out += _block(body, data)
    return out + _block(_vint(5) + _vint(0) + _vint(0))


def rar5_volumes(entries, per_volume):
    """A RAR 5 volume set of stored files, at most per_volume data bytes a volume."""
    sig = b"Rar!\x1a\x07\x01\x00"

    def main(n):
        return _block(_vint(1) + _vint(0) + (_vint(1) if n == 0 else _vint(3) + _vint(n)))

    volumes = [sig + main(0)]
    room = per_volume
    for name, data in entries:
        name = name.encode()
        done = 0
        while True:
            if room == 0 and done < len(data):
                volumes[-1] += _block(_vint(5) + _vint(0) + _vint(1))
                volumes.append(sig + main(len(volumes)))
                room = per_volume
            part = data[done:done + room]
            before, done, room = done > 0, done + len(part), room - len(part)
            after = done < len(data)
            flags = 0x02 | (0x08 if before else 0) | (0x10 if after else 0)
            crc = zlib.crc32(part) if after else zlib.crc32(data)
            body = (_vint(2) + _vint(flags) + _vint(len(part)) + _vint(6) + _vint(len(data)) + _vint(0o100644)
                    + struct.pack("<II", 1700000000, crc) + _vint(0) + _vint(1) + _vint(len(name)) + name)
            volumes[-1] += _block(body, part)
            if not after:
                break
    volumes[-1] += _block(_vint(5) + _vint(0) + _vint(0))
    return volumes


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


def assert_lists_as_lsar(path, files):
    """/api/list's entries for a RAR 5 archive we made are the ones lsar -j lists."""
    listing = json.loads(subprocess.run(["lsar", "-j", str(path)], capture_output=True, check=True,
                                        stdin=subprocess.DEVNULL, env={**os.environ, "GNUSTEP_TZ": "UTC"}).stdout)
    expected = []
    for e in listing["lsarContents"]:
        when = datetime.datetime.strptime(e["XADLastModificationDate"], "%Y-%m-%d %H:%M:%S %z")
        expected.append((e["XADFileName"], 0 if e.get("XADIsDirectory") else e.get("XADFileSize", 0),
                         bool(e.get("XADIsDirectory")), when.astimezone().strftime("%Y-%m-%d %H:%M:%S")))
    got = [(f["path"], f["size"], f["isDir"], f["modTime"]) for f in files]
    assert sorted(got) == sorted(expected)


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

    assert_lists_as_lsar(workdir / "content" / "t.rar", request("/api/list?" + q(file="t.rar")).json()["files"])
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
        ("missing.rar", "无法打开 RAR 文件: "),
    ]
    for archive, message in list_cases:
        r = request("/api/list?" + q(file=archive))
        assert r.status == 500, archive
        assert r.json()["error"] == "列出压缩包内容失败"
        assert "错误: " + message in r.json()["details"], (archive, r.json()["details"])

    extract_cases = [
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


def test_volume_set_lists_and_previews_across_volumes(service, workdir):
    big = bytes(range(256)) * 40  # 10,240 bytes over three volumes
    volumes = rar5_volumes([("video/clip.bin", big), ("video/info.txt", b"info")], 4096)
    assert len(volumes) == 3
    for i, v in enumerate(volumes):
        (workdir / "content" / f"clip.part{i + 1}.rar").write_bytes(v)

    r = request("/api/list?" + q(file="clip.part1.rar"))
    assert r.status == 200, r.body
    assert [(f["path"], f["size"]) for f in r.json()["files"]] == [("video/clip.bin", len(big)),
                                                                   ("video/info.txt", 4)]
    assert_lists_as_lsar(workdir / "content" / "clip.part1.rar", r.json()["files"])
    r = extract("clip.part1.rar", "video/clip.bin", "preview")
    assert (r.status, r.body) == (200, big)
    r = request("/api/extract?" + q(archive="clip.part1.rar", file="video/clip.bin", action="preview"),
                {"Range": "bytes=5000-5099"})
    assert (r.status, r.body) == (206, big[5000:5100])

    # A later volume lists what starts in it.
    r = request("/api/list?" + q(file="clip.part3.rar"))
    assert [f["path"] for f in r.json()["files"]] == ["video/info.txt"]

    (workdir / "content" / "clip.part2.rar").unlink()
    r = request("/api/list?" + q(file="clip.part1.rar"))
    assert r.status == 500
    assert "读取 RAR 条目失败: missing volume clip.part2.rar" in r.json()["details"]


def test_hostile_headers_answer_quickly(service, workdir):
    hostile = FIXTURES / "hostile"
    for name in ["rar4-header-walk-loop.rar", "rar5-header-walk-loop.rar", "rar4-lsar-spins-stderr-flood.rar"]:
        shutil.copy(hostile / name, workdir / "content" / name)
        started = time.monotonic()
        r = request("/api/list?" + q(file=name), timeout=10)
        assert r.status == 500, name
        assert "读取 RAR 条目失败: the archive ends inside" in r.json()["details"], r.json()["details"]
        r = extract(name, "x", "preview")
        assert r.status == 500, name
        assert time.monotonic() - started < 2, name
    assert request("/api/ping").status == 200


def test_unar_dies_with_a_killed_service(service, workdir):
    # A preview whose client stops reading holds unar until the service is
    # killed: then unar must go too. It is stopped first, so that it cannot end
    # by meeting its closed pipe: only the death signal can end it.
    (workdir / "content" / "big.rar").write_bytes(rar5([("big.bin", os.urandom(48 << 20))], crc=False))
    s = socket.create_connection(("127.0.0.1", 8888))
    s.sendall(b"GET /api/extract?" + q(archive="big.rar", file="big.bin", action="preview").encode()
              + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    assert s.recv(65536).startswith(b"HTTP/1.1 200")

    def children():
        found = []
        for pid in os.listdir("/proc"):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{pid}/comm") as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if comm == "unar" and int(fields[1]) == service.proc.pid:
                found.append(int(pid))
        return found

    unar = children()
    assert len(unar) == 1
    os.kill(unar[0], signal.SIGSTOP)
    service.proc.kill()
    service.proc.wait()
    s.close()
    deadline = time.time() + 5
    while os.path.exists(f"/proc/{unar[0]}") and time.time() < deadline:
        time.sleep(0.05)
    # A killed child lingers as a zombie until someone reaps it; it no longer runs.
    assert not os.path.exists(f"/proc/{unar[0]}") or open(f"/proc/{unar[0]}/stat").read().rsplit(")", 1)[1].split()[0] == "Z"
