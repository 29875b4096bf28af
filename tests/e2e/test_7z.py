"""7z archives through the HTTP API: archives made by 7zz, py7zr and by hand."""
import os
import subprocess

import py7zr
import pytest

from conftest import q, request
from sevenz_writer import build_7z, filetime

BIG = bytes((i * 7919) % 251 for i in range(400_000))
TEXT = ("line of text\n" * 10_000).encode()  # longer than the 100 KiB text preview
TREE = {
    "docs/readme.txt": TEXT,
    "docs/中文 файл.bin": BIG,
    "media/clip.mp4": BIG[:123_457],
    "empty.dat": b"",
}
DIRS = ["docs", "media", "hollow"]


def make_tree(root):
    for name, data in TREE.items():
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    for d in DIRS:
        (root / d).mkdir(exist_ok=True)
    # 2024-03-01 08:30:00 UTC
    os.utime(root / "docs/readme.txt", (1709281800, 1709281800))


def make_7zz(workdir, name, *switches):
    src = workdir / "src"
    if not src.exists():
        make_tree(src)
    subprocess.run(["7zz", "a", "-bso0", "-bsp0", *switches, str(workdir / "content" / name), "."],
                   cwd=src, check=True)


def make_py7zr(workdir, name):
    src = workdir / "src"
    if not src.exists():
        make_tree(src)
    with py7zr.SevenZipFile(workdir / "content" / name, "w") as z:
        for d in DIRS:
            z.write(src / d, d)
        for n in TREE:
            z.write(src / n, n)


def listing(name):
    r = request("/api/list?" + q(file=name))
    assert r.status == 200, r.body
    return r.json()["files"]


def extract(archive, entry, action="preview", headers=None, **extra):
    return request("/api/extract?" + q(archive=archive, file=entry, action=action, **extra), headers=headers)


MAKERS = {
    "7zz-solid": lambda w, n: make_7zz(w, n),
    "7zz-nonsolid": lambda w, n: make_7zz(w, n, "-ms=off"),
    "7zz-lzma-mt": lambda w, n: make_7zz(w, n, "-m0=lzma2", "-mmt=2", "-mx=9"),
    "py7zr": make_py7zr,
}


@pytest.mark.parametrize("maker", list(MAKERS))
def test_list_preview_range_and_extract(service, workdir, maker):
    MAKERS[maker](workdir, "a.7z")
    files = listing("a.7z")
    names = [f["name"] for f in files]
    # Directories first, names as stored (no trailing "/").
    assert names[:3] == sorted(DIRS)
    assert sorted(names[3:]) == sorted(TREE)
    by = {f["name"]: f for f in files}
    for f in files:
        assert f["path"] == f["name"]
        assert f["isDir"] == (f["name"] in DIRS)
        assert f["size"] == (0 if f["isDir"] else len(TREE[f["name"]]))
    assert by["docs/readme.txt"]["modTime"] == "2024-03-01 08:30:00"

    # Text previews are cut; others come whole, or as the range asked for.
    r = extract("a.7z", "docs/readme.txt")
    assert r.status == 200 and r.body == TEXT[:102400]
    r = extract("a.7z", "docs/中文 файл.bin")
    assert r.status == 200 and r.body == BIG
    r = extract("a.7z", "media/clip.mp4", headers={"Range": "bytes=1000-1999"})
    assert r.status == 206 and r.body == BIG[1000:2000]
    assert r.header("Content-Range") == "bytes 1000-1999/123457"
    r = extract("a.7z", "media/clip.mp4", headers={"Range": "bytes=-7"})
    assert r.status == 206 and r.body == BIG[123450:123457]
    r = extract("a.7z", "media/clip.mp4", headers={"Range": "bytes=123457-"})
    assert (r.status, r.header("Content-Range")) == (416, "bytes */123457")
    for empty in ("empty.dat", "hollow", "docs"):
        r = extract("a.7z", empty)
        assert r.status == 200 and r.body == b"", empty

    r = extract("a.7z", "docs/中文 файл.bin", action="extract")
    assert r.status == 200, r.body
    assert (workdir / "content" / "中文 файл.bin").read_bytes() == BIG
    r = extract("a.7z", "docs/中文 файл.bin", action="extract")
    assert r.status == 409
    assert extract("a.7z", "docs/中文 файл.bin", action="extract", overwrite="true").status == 200


def test_times_are_utc_whatever_the_zone(workdir):
    from conftest import Service
    make_7zz(workdir, "a.7z")
    s = Service(workdir)
    os.environ["TZ"] = "America/New_York"
    try:
        s.start()
        by = {f["name"]: f for f in listing("a.7z")}
        assert by["docs/readme.txt"]["modTime"] == "2024-03-01 08:30:00"
    finally:
        del os.environ["TZ"]
        s.stop()


def test_missing_entry_and_case(service, workdir):
    make_7zz(workdir, "a.7z")
    for entry in ("DOCS/README.TXT", "docs/", "nothing"):
        r = extract("a.7z", entry)
        assert r.status == 500
        assert r.json()["details"].endswith("错误: http: no such file"), entry


def test_bad_archives_are_500_with_the_bare_name_retry(service, workdir):
    make_7zz(workdir, "good.7z")
    good = (workdir / "content" / "good.7z").read_bytes()
    sub = workdir / "content" / "sub"
    sub.mkdir()
    (sub / "text.7z").write_bytes(b"plain text, not an archive\n")
    (sub / "truncated.7z").write_bytes(good[: len(good) // 2])
    (sub / "empty.7z").write_bytes(b"")
    (sub / "dir.7z").mkdir()
    subprocess.run(["7zz", "a", "-bso0", "-bsp0", "-pSECRET", "-mhe=on", str(sub / "locked.7z"), "docs"],
                   cwd=workdir / "src", check=True)
    # An encrypted header is no reason to look elsewhere: it asks for the password.
    r = request("/api/list?" + q(file="sub/locked.7z"))
    assert r.status == 403 and r.json()["enError"] == "Password required"
    for name in ("text.7z", "truncated.7z", "empty.7z", "dir.7z"):
        r = request("/api/list?" + q(file="sub/" + name))
        assert r.status == 500, name
        j = r.json()
        assert j["enError"] == "Failed to list archive files"
        # Development mode looks for the bare name in the working directory.
        assert j["details"] == f"文件路径: content/sub/{name}\n错误: open {name}: No such file or directory"
        r = extract("sub/" + name, "docs/readme.txt")
        assert r.status == 500 and r.json()["enError"] == "Failed to extract file", name


def test_production_reports_the_readers_own_error(unstarted_service, workdir):
    (workdir / "content" / "text.7z").write_bytes(b"plain text, not an archive\n")
    unstarted_service.start("-prod")
    # Production reads under the platform's home root, where nothing is; the
    # error is the open's, with no second try.
    r = request("/api/list?" + q(file="text.7z"))
    assert r.status == 500
    assert r.json()["details"].endswith("错误: open /tevlix/run/mnt/home/text.7z: No such file or directory")


def test_encrypted_entries_list_but_do_not_open_without_the_password(service, workdir):
    make_7zz(workdir, "locked.7z", "-pSECRET")
    assert {f["name"] for f in listing("locked.7z")} == set(TREE) | set(DIRS)
    r = extract("locked.7z", "media/clip.mp4")
    assert r.status == 403 and r.json()["enError"] == "Password required"
    r = extract("locked.7z", "media/clip.mp4", action="extract")
    assert r.status == 403
    assert not (workdir / "content" / "clip.mp4").exists()


# --- archives written field by field, for attributes and times 7zz never writes ---


def test_hand_made_attributes_and_times(service, workdir):
    entries = [
        {"name": "windir", "attr": 0x10, "mtime": filetime(1709281800)},
        {"name": "unixdir", "attr": (0o40755 << 16) | 0x8000 | 0x10, "mtime": filetime(0)},
        {"name": "ends-in-slash/", "empty_file": True, "attr": 0x20, "mtime": None},
        {"name": "unix.sh", "data": b"#!/bin/sh\n", "attr": (0o100755 << 16) | 0x8000, "mtime": None},
        {"name": "same", "data": b"first", "attr": 0x20, "mtime": None},
        {"name": "same", "data": b"second", "attr": 0x20, "mtime": None},
    ]
    (workdir / "content" / "hand.7z").write_bytes(build_7z(entries))
    files = listing("hand.7z")
    got = [(f["name"], f["isDir"], f["size"], f["modTime"]) for f in files]
    assert got == [
        ("unixdir", True, 0, "1970-01-01 00:00:00"),
        ("windir", True, 0, "2024-03-01 08:30:00"),
        ("ends-in-slash/", False, 0, "0001-01-01 00:00:00"),
        ("same", False, 5, "0001-01-01 00:00:00"),
        ("same", False, 6, "0001-01-01 00:00:00"),
        ("unix.sh", False, 10, "0001-01-01 00:00:00"),
    ]
    # The first of two equal names is the one delivered.
    assert extract("hand.7z", "same").body == b"first"
    assert extract("hand.7z", "ends-in-slash/").body == b""
    # Extraction uses the default permissions, not the stored mode.
    assert extract("hand.7z", "unix.sh", action="extract").status == 200
    assert (workdir / "content" / "unix.sh").stat().st_mode & 0o777 == 0o755
    assert extract("hand.7z", "windir", action="extract").status == 200
    assert (workdir / "content" / "windir").stat().st_mode & 0o777 == 0o755
