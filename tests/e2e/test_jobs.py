"""Extraction jobs: a whole archive, a folder or a selection written into a new
folder beside the archive, with progress, cancel and clean failure."""
import io
import json
import os
import signal
import stat
import subprocess
import tarfile
import time
import zipfile

import pytest

from conftest import request

STAMP = 1_600_000_000  # an even second, for ZIP's two-second steps


def post_job(body, headers=None):
    h = {"Content-Type": "application/json"}
    h.update(headers or {})
    conn_headers = h
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", 8888, timeout=30)
    try:
        conn.request("POST", "/api/jobs", body=json.dumps(body), headers=conn_headers)
        r = conn.getresponse()
        return r.status, json.loads(r.read() or b"null")
    finally:
        conn.close()


def wait_job(job_id, timeout=120):
    deadline = time.time() + timeout
    while time.time() < deadline:
        r = request("/api/jobs/" + job_id)
        assert r.status == 200, r.body
        state = r.json()
        if state["state"] != "running":
            return state
        time.sleep(0.05)
    raise AssertionError("job did not end")


def run_job(archive, paths=None):
    status, body = post_job({"archive": archive, "paths": paths or []})
    assert status == 202, body
    assert len(body["id"]) == 32
    return wait_job(body["id"])


def leftovers(folder):
    return [p for p in os.listdir(folder) if p.startswith(".cratelens-staging-")]


def tree_of(root):
    """path -> (kind, mode, mtime, data or link target) for everything under root."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", None, None, os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode), int(st.st_mtime), None)
            else:
                out[rel] = ("file", stat.S_IMODE(st.st_mode), int(st.st_mtime), open(full, "rb").read())
    return out


# One tree in three formats: a folder with an executable, a plain file and a link inside.
FILES = {"album/run.sh": (b"#!/bin/sh\necho hi\n", 0o755), "album/pics/a.txt": (b"alpha", 0o644),
         "album/pics/b.txt": (b"beta" * 1000, 0o600), "top.txt": (b"top", 0o644)}


def make_disk_tree(src):
    for path, (data, mode) in FILES.items():
        p = src / path
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        p.chmod(mode)
    os.symlink("pics/a.txt", src / "album" / "link")
    for p in sorted(src.rglob("*"), key=lambda p: -len(p.parts)):
        os.utime(p, (STAMP, STAMP), follow_symlinks=False)


def make_tar_gz(path, src):
    with tarfile.open(path, "w:gz") as t:
        for name in ["album", "album/run.sh", "album/pics", "album/pics/a.txt", "album/pics/b.txt", "album/link",
                     "top.txt"]:
            t.add(src / name, arcname=name, recursive=False)


def make_zip(path, src):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name in ["album/", "album/run.sh", "album/pics/", "album/pics/a.txt", "album/pics/b.txt", "top.txt"]:
            p = src / name.rstrip("/")
            info = zipfile.ZipInfo(name, time.localtime(STAMP)[:6])
            info.create_system = 3
            info.external_attr = (os.lstat(p).st_mode & 0xFFFF) << 16
            z.writestr(info, b"" if name.endswith("/") else p.read_bytes())
        info = zipfile.ZipInfo("album/link", time.localtime(STAMP)[:6])
        info.create_system = 3
        info.external_attr = (stat.S_IFLNK | 0o777) << 16
        z.writestr(info, b"pics/a.txt")


def make_7z(path, src):
    subprocess.run(["7zz", "a", "-bd", "-y", "-snl", str(path), "album", "top.txt"], cwd=src, check=True,
                   capture_output=True)


@pytest.mark.parametrize("name,make", [("photos.tar.gz", make_tar_gz), ("photos.zip", make_zip),
                                       ("photos.7z", make_7z)])
def test_whole_archive_tree_modes_times_and_links(service, workdir, tmp_path, name, make):
    src = tmp_path / "src"
    make_disk_tree(src)
    content = workdir / "content"
    (content / "shelf").mkdir()
    make(content / "shelf" / name, src)
    state = run_job("shelf/" + name)
    assert state["state"] == "done", state
    assert state["folder"] == "shelf/photos"
    assert state["error"] is None and state["skipped"] == []
    assert state["entriesDone"] == state["entriesTotal"] == 7, state
    assert state["bytesDone"] == state["bytesTotal"] == sum(len(d) for d, _ in FILES.values()) + \
        (len(b"pics/a.txt") if name.endswith((".zip", ".7z")) else 0)
    got = tree_of(content / "shelf" / "photos")
    for path, (data, mode) in FILES.items():
        assert got[path] == ("file", 0o755 if mode & 0o111 else 0o644, STAMP, data), path
    assert got["album/link"] == ("link", None, None, "pics/a.txt")
    assert got["album"][0] == "dir" and got["album"][1] == 0o755
    assert got["album/pics"][2] == STAMP
    assert leftovers(content / "shelf") == []


def tar_bytes(entries):
    """entries: (name, kind, data_or_target, mode) with kind file/dir/sym/hard/fifo/chr."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, kind, payload, mode in entries:
            info = tarfile.TarInfo(name)
            info.mtime = STAMP
            info.mode = mode
            if kind == "file":
                info.size = len(payload)
                t.addfile(info, io.BytesIO(payload))
                continue
            info.type = {"dir": tarfile.DIRTYPE, "sym": tarfile.SYMTYPE, "hard": tarfile.LNKTYPE,
                         "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE}[kind]
            if kind in ("sym", "hard"):
                info.linkname = payload
            t.addfile(info)
    return buf.getvalue()


def test_selection_is_relative_to_its_common_parent_and_name_taken_gets_a_number(service, workdir):
    content = workdir / "content"
    (content / "src.tgz").write_bytes(tar_bytes([
        ("proj/", "dir", None, 0o755), ("proj/lib/", "dir", None, 0o755), ("proj/lib/x.c", "file", b"x", 0o644),
        ("proj/lib/sub/y.c", "file", b"y", 0o644), ("proj/doc/readme", "file", b"r", 0o644),
        ("proj/other", "file", b"o", 0o644), ("proj/libx", "file", b"not lib", 0o644)]))
    (content / "src").mkdir()  # the plain name is taken
    state = run_job("src.tgz", ["proj/lib/"])
    assert state["state"] == "done", state
    assert state["folder"] == "src (2)"
    assert sorted(tree_of(content / "src (2)")) == ["lib", "lib/sub", "lib/sub/y.c", "lib/x.c"]
    state = run_job("src.tgz", ["proj/lib/x.c", "proj/doc"])
    assert state["folder"] == "src (3)"
    assert sorted(tree_of(content / "src (3)")) == ["doc", "doc/readme", "lib", "lib/x.c"]
    assert state["entriesTotal"] == 2


def test_hostile_names_links_and_specials_are_skipped_and_nothing_leaves_the_folder(service, workdir):
    content = workdir / "content"
    (content / "evil.tar.gz").write_bytes(tar_bytes([
        ("../x", "file", b"up", 0o644), ("/etc/cratelens-x", "file", b"abs", 0o644),
        ("C:\\x", "file", b"drive", 0o644), ("a\\b", "file", b"bs", 0o644),
        ("up", "sym", "..", 0o777), ("up/escaped", "file", b"through", 0o644),
        ("root", "sym", "/", 0o777), ("root/tmp/escaped", "file", b"through", 0o644),
        ("d/f", "file", b"inside", 0o4755), ("in", "sym", "d/f", 0o777), ("d/deep", "sym", "../d/f", 0o777),
        ("d/back", "sym", "d/../../..", 0o777), ("hl", "hard", "d/f", 0o644), ("gone", "hard", "nope", 0o644),
        ("pipe", "fifo", None, 0o644), ("tty", "chr", None, 0o644),
        ("dup", "file", b"first", 0o644), ("dup", "file", b"second", 0o644)]))
    before = sorted(os.listdir(workdir)), sorted(os.listdir(content))
    state = run_job("evil.tar.gz")
    assert state["state"] == "done", state
    reasons = {s["path"]: s["reason"] for s in state["skipped"]}
    assert reasons == {
        "../x": "parent-reference", "/etc/cratelens-x": "absolute-path", "C:\\x": "backslash", "a\\b": "backslash",
        "up": "link-leaves-folder", "root": "link-leaves-folder", "d/back": "link-leaves-folder",
        "gone": "link-target-missing", "pipe": "special-file", "tty": "special-file"}
    assert state["skippedCount"] == len(reasons)
    got = tree_of(content / "evil")
    assert got["up/escaped"][3] == b"through" and got["root/tmp/escaped"][3] == b"through"  # real folders inside
    assert got["d/f"][:2] == ("file", 0o755)  # no setuid
    assert got["in"] == ("link", None, None, "d/f") and got["d/deep"] == ("link", None, None, "../d/f")
    assert got["hl"][0] == "file" and got["hl"][3] == b"inside"  # a copy, not a link
    assert got["dup"][3] == b"second"  # the later entry replaces the earlier
    assert (sorted(os.listdir(workdir)), sorted(os.listdir(content))) == (before[0], sorted(before[1] + ["evil"]))
    assert not os.path.exists("/etc/cratelens-x")


def test_drive_letter_name_is_skipped(service, workdir):
    (workdir / "content" / "w.zip").write_bytes(zip_with({"C:/x": b"x", "ok.txt": b"ok"}))
    state = run_job("w.zip")
    assert state["skipped"] == [{"path": "C:/x", "reason": "drive-letter"}]
    assert sorted(os.listdir(workdir / "content" / "w")) == ["ok.txt"]


def zip_with(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for n, d in entries.items():
            z.writestr(n, d)
    return buf.getvalue()


def big_tar_gz(path, mib=400):
    # Zeros compress to almost nothing: a small archive that takes a while to write.
    chunk = b"\0" * (1 << 20)

    class Zeros(io.RawIOBase):
        def __init__(self):
            self.left = mib << 20

        def readable(self):
            return True

        def readinto(self, b):
            n = min(len(b), self.left, len(chunk))
            b[:n] = chunk[:n]
            self.left -= n
            return n

    with tarfile.open(path, "w:gz", compresslevel=1) as t:
        for i in range(4):
            info = tarfile.TarInfo(f"big/part{i}")
            info.size = mib << 20
            t.addfile(info, io.BufferedReader(Zeros(), 1 << 20))


def test_cancel_removes_the_unfinished_folder(service, workdir):
    content = workdir / "content"
    big_tar_gz(content / "big.tar.gz", 64)
    status, body = post_job({"archive": "big.tar.gz"})
    assert status == 202
    r = request("/api/jobs/" + body["id"], method="DELETE")
    assert r.status == 200 and r.json()["state"] in ("running", "cancelled")
    state = wait_job(body["id"])
    assert state["state"] == "cancelled" and state["folder"] is None and state["error"] is None
    assert sorted(os.listdir(content)) == ["big.tar.gz", "static"]


def test_failed_job_reports_bilingual_error_and_leaves_nothing(service, workdir):
    content = workdir / "content"
    data = tar_bytes([("a.txt", "file", b"a" * 5000, 0o644), ("b.txt", "file", b"b" * 70000, 0o644)])
    import gzip
    raw = gzip.decompress(data)
    (content / "cut.tar.gz").write_bytes(gzip.compress(raw[:30000]))  # b.txt declares more than there is
    state = run_job("cut.tar.gz")
    assert state["state"] == "failed"
    assert set(state["error"]) == {"error", "enError", "details"}
    assert state["error"]["enError"] == "Extraction failed" and state["folder"] is None
    assert sorted(os.listdir(content)) == ["cut.tar.gz", "static"]


def test_errors_unknown_job_cross_site_and_bad_requests(service, workdir):
    (workdir / "content" / "a.zip").write_bytes(zip_with({"x": b"x"}))
    r = request("/api/jobs/" + "0" * 32)
    assert r.status == 404 and r.json()["enError"] == "Job not found"
    assert request("/api/jobs/" + "0" * 32, method="DELETE").status == 404
    status, body = post_job({"archive": "a.zip"}, {"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site"})
    assert status == 403 and body["enError"] == "Cross-site request refused"
    r = request("/api/jobs/" + "0" * 32, method="DELETE", headers={"Sec-Fetch-Site": "same-site"})
    assert r.status == 403
    assert sorted(os.listdir(workdir / "content")) == ["a.zip", "static"]
    for bad in [{"paths": []}, {"archive": "../a.zip"}, {"archive": "a.zip", "paths": "x"},
                {"archive": "a.zip", "paths": [""]}]:
        assert post_job(bad)[0] == 400, bad
    assert post_job({"archive": "missing.zip"})[0] == 404
    assert post_job({"archive": "a.txt"})[0] == 400


def test_kill_during_job_leaves_no_staging_folder_after_restart(service, workdir):
    content = workdir / "content"
    big_tar_gz(content / "big.tar.gz", 256)
    status, body = post_job({"archive": "big.tar.gz"})
    assert status == 202
    deadline = time.time() + 60
    while not leftovers(content) and time.time() < deadline:
        time.sleep(0.01)
    assert leftovers(content), "the job never made its staging folder"
    service.proc.send_signal(signal.SIGKILL)
    service.proc.wait()
    service.start()
    assert leftovers(content) == []
    assert sorted(os.listdir(content)) == ["big.tar.gz", "static"]


@pytest.mark.parametrize("name", ["many.tar.gz", "many.7z", "many.zip"])
def test_archives_larger_than_one_read_extract_every_entry(service, workdir, tmp_path, name):
    # Incompressible data: the entries lie well beyond the first buffers of the
    # archive, and a solid 7z folder holds them all.
    src = tmp_path / "src"
    files = {f"d{i % 3}/f{i:03d}.bin": os.urandom(50_000 + i) for i in range(60)}
    for path, data in files.items():
        (src / path).parent.mkdir(parents=True, exist_ok=True)
        (src / path).write_bytes(data)
    archive = workdir / "content" / name
    if name.endswith(".tar.gz"):
        subprocess.run(["tar", "-czf", str(archive), "d0", "d1", "d2"], cwd=src, check=True)
    elif name.endswith(".7z"):
        subprocess.run(["7zz", "a", "-bd", "-y", "-ms=on", str(archive), "d0", "d1", "d2"], cwd=src, check=True,
                       capture_output=True)
    else:
        subprocess.run(["bsdtar", "-a", "-cf", str(archive), "d0", "d1", "d2"], cwd=src, check=True)
    state = run_job(name)
    assert state["state"] == "done", state
    got = tree_of(workdir / "content" / "many")
    assert {p: v[3] for p, v in got.items() if v[0] == "file"} == files


@pytest.mark.parametrize("fixture", ["rar5_multiple_files.rar", "rar_compress_normal.rar"])
def test_rar_archives_extract_as_unar_does(service, workdir, tmp_path, fixture):
    # RAR entries carry no link kind here: a link stored in a RAR is written as
    # a file holding its target, so only regular files are compared.
    import shutil
    from conftest import FIXTURES
    shutil.copy(FIXTURES / "rar" / fixture, workdir / "content" / fixture)
    state = run_job(fixture)
    assert state["state"] == "done", state
    subprocess.run(["unar", "-q", "-o", str(tmp_path / "ref"), "-D", str(FIXTURES / "rar" / fixture)], check=True,
                   capture_output=True)
    got = tree_of(workdir / "content" / fixture[:-4])
    want = tree_of(tmp_path / "ref")
    files = {p: v[3] for p, v in want.items() if v[0] == "file"}
    assert {p: v[3] for p, v in got.items() if p in files} == files


def test_zip_with_a_repeated_name_keeps_the_later_entry(service, workdir):
    import warnings
    buf = io.BytesIO()
    with warnings.catch_warnings(), zipfile.ZipFile(buf, "w") as z:
        warnings.simplefilter("ignore")
        for i in range(20):
            z.writestr(f"f{i:02d}.txt", b"file %d" % i)
            z.writestr("same.txt", b"version %d" % i)
    (workdir / "content" / "dup.zip").write_bytes(buf.getvalue())
    state = run_job("dup.zip")
    assert state["state"] == "done", state
    assert (workdir / "content" / "dup" / "same.txt").read_bytes() == b"version 19"
    assert len(os.listdir(workdir / "content" / "dup")) == 21


def test_names_that_differ_only_in_spelling_count_as_one_name(service, workdir):
    # "x", "./x" and "d//y", "d/y" land on the same files: the later entry wins
    # even when the entries would go to different lanes.
    import warnings
    buf = io.BytesIO()
    with warnings.catch_warnings(), zipfile.ZipFile(buf, "w") as z:
        warnings.simplefilter("ignore")
        for i in range(10):
            z.writestr(f"f{i}.txt", b"%d" % i)
        z.writestr("x", b"first")
        z.writestr("./x", b"second")
        z.writestr("d/y", b"first")
        z.writestr("d//y", b"second")
    (workdir / "content" / "spelled.zip").write_bytes(buf.getvalue())
    state = run_job("spelled.zip")
    assert state["state"] == "done", state
    folder = workdir / "content" / "spelled"
    assert (folder / "x").read_bytes() == b"second"
    assert (folder / "d" / "y").read_bytes() == b"second"


def test_a_tar_gz_long_enough_to_be_split_comes_out_as_tar_writes_it(service, workdir, tmp_path):
    # Over 24 MiB of text: the first pass leaves resume points behind, and the
    # tree is written in two halves at once.
    import random
    rng = random.Random(3)
    words = [("".join(rng.choice("abcdefghij") for _ in range(rng.randint(2, 8)))).encode() for _ in range(500)]
    pool = b" ".join(rng.choice(words) for _ in range(600_000))
    src = tmp_path / "src" / "big"
    for d in range(5):
        for i in range(50):
            p = src / f"dir{d}" / f"file{i:02d}.txt"
            p.parent.mkdir(parents=True, exist_ok=True)
            at = rng.randrange(0, len(pool) - 120_000)
            p.write_bytes(pool[at:at + rng.randint(1, 120_000)])
            p.chmod(0o755 if i % 7 == 0 else 0o644)
            os.utime(p, (STAMP + i, STAMP + i))
        os.utime(src / f"dir{d}", (STAMP - d, STAMP - d))
    archive = workdir / "content" / "big.tar.gz"
    subprocess.run(["tar", "-czf", str(archive), "-C", str(tmp_path / "src"), "big"], check=True)
    state = run_job("big.tar.gz")
    assert state["state"] == "done", state
    assert state["entriesDone"] == state["entriesTotal"] == 256
    ref = tmp_path / "ref"
    ref.mkdir()
    subprocess.run(["tar", "-xzf", str(archive), "-C", str(ref)], check=True)
    assert tree_of(workdir / "content" / "big" / "big") == tree_of(ref / "big")
    assert "gzip 索引" in service.log()
