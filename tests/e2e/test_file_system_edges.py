"""The file system's edges: links that leave the roots, entry names that name a
folder, NUL bytes in paths, and the temporary folder's own safety."""
import io
import json
import os
import shutil
import subprocess
import tarfile
import zipfile

import py7zr
import pytest

from conftest import BIN, FIXTURES, q, request

HOSTILE = FIXTURES / "hostile"


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in entries.items():
            z.writestr(name, data)
    return buf.getvalue()


def tgz_bytes(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data in entries.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def write_7z(path, entries):
    with py7zr.SevenZipFile(path, "w") as z:
        for name, data in entries.items():
            src = path.parent / (".src-" + name)
            src.write_bytes(data)
            z.write(src, name)
            src.unlink()


def make_archives(folder):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "x.zip").write_bytes(zip_bytes({"hello.txt": b"hi"}))
    (folder / "x.tgz").write_bytes(tgz_bytes({"hello.txt": b"hi"}))
    write_7z(folder / "x.7z", {"hello.txt": b"hi"})


@pytest.fixture
def linked(workdir):
    """content/real holds archives; in, inabs link to it (staying inside the
    root); out, outabs link to ../elsewhere (leaving it), which holds the same."""
    content = workdir / "content"
    make_archives(content / "real")
    make_archives(workdir / "elsewhere")
    os.symlink("real", content / "in")
    os.symlink(content / "real", content / "inabs")
    os.symlink("../elsewhere", content / "out")
    os.symlink(workdir / "elsewhere", content / "outabs")
    return workdir


@pytest.mark.parametrize("folder,inside", [("in", True), ("inabs", True), ("out", False), ("outabs", False)])
@pytest.mark.parametrize("name", ["x.zip", "x.tgz", "x.7z"])
def test_archive_links_work_inside_the_root_and_read_as_missing_outside(linked, service, folder, name, inside):
    r = request("/api/list?" + q(file=f"{folder}/{name}"))
    p = request("/api/extract?" + q(archive=f"{folder}/{name}", file="hello.txt", action="preview"))
    e = request("/api/extract?" + q(archive=f"{folder}/{name}", file="hello.txt", action="extract"))
    if inside:
        assert r.status == 200 and [f["name"] for f in r.json()["files"]] == ["hello.txt"]
        assert p.status == 200 and p.body == b"hi"
        assert e.status == 200, e.body
        assert (linked / "content" / "real" / "hello.txt").read_bytes() == b"hi"
        (linked / "content" / "real" / "hello.txt").unlink()
    else:
        for reply in (r, p, e):
            assert reply.status == 500
            assert reply.json()["details"].endswith("No such file or directory"), reply.body
    assert not (linked / "elsewhere" / "hello.txt").exists()


def test_extraction_target_leaving_the_root_is_refused_even_via_the_fallback(linked, service):
    # In development an archive missing under content/ is taken from the working
    # directory; its entry still goes beside the requested path, which here
    # leads out of the root.
    shutil.copy(linked / "elsewhere" / "x.zip", linked / "fb.zip")
    r = request("/api/extract?" + q(archive="out/fb.zip", file="hello.txt", action="extract"))
    assert r.status == 500
    assert r.json()["details"].endswith("No such file or directory"), r.body
    assert not (linked / "elsewhere" / "hello.txt").exists()
    r = request("/api/extract?" + q(archive="in/fb.zip", file="hello.txt", action="extract"))
    assert r.status == 200
    assert (linked / "content" / "real" / "hello.txt").read_bytes() == b"hi"


def test_static_files_stay_beneath_the_front_end_folder(linked, service):
    static = linked / "content" / "static"
    (linked / "elsewhere" / "secret.txt").write_text("secret")
    (static / "inner").mkdir()
    (static / "inner" / "page.txt").write_text("inner page")
    os.symlink("../../elsewhere", static / "leak")
    os.symlink("inner", static / "alias")
    index = (static / "index.html").read_bytes()
    r = request("/leak/secret.txt")
    assert r.status == 200 and r.body == index
    r = request("/alias/page.txt")
    assert r.status == 200 and r.body == b"inner page"


@pytest.mark.parametrize("path,status,body", [
    ("/assets/app.css%00.html", 400, b"400 bad request"),
    ("/index.html%00", 400, b"400 bad request"),
    ("/api/list%00", 400, b'{"error":"Invalid request path"}'),
])
def test_nul_in_a_request_path_is_refused(service, path, status, body):
    r = request(path)
    assert (r.status, r.body) == (status, body)


def test_nul_in_a_file_parameter_is_refused(service):
    assert request("/api/list?" + q(file="a\0.zip")).status == 400
    assert request("/api/extract?" + q(archive="a.zip", file="a\0b", action="extract")).status == 400
    assert request("/api/extract?" + q(archive="a\0.zip", file="b", action="extract")).status == 400


@pytest.mark.parametrize("fixture,entry", [
    ("dot-entry.zip", "."),
    ("dot-entry.zip", "sub/."),
    ("dotdot-entry.zip", "x/.."),
    ("dotdot-entry.zip", "a/../"),
])
@pytest.mark.parametrize("action", ["extract", "preview"])
def test_entries_naming_a_folder_are_refused_before_anything_is_written(workdir, service, fixture, entry, action):
    shutil.copy(HOSTILE / fixture, workdir / "content" / fixture)
    before = sorted(p.name for p in workdir.iterdir())
    r = request("/api/extract?" + q(archive=fixture, file=entry, action=action, overwrite="true"))
    assert r.status == 400
    assert r.json()["enError"] == "Invalid file path"
    assert sorted(p.name for p in workdir.iterdir()) == before
    assert sorted(p.name for p in (workdir / "content").iterdir()) == sorted(["static", fixture])


def test_temporary_folder_is_private_and_a_link_there_stops_the_start(workdir, unstarted_service):
    s = unstarted_service
    s.start()
    for d in ("temp", "temp/temp_files"):
        assert os.stat(workdir / d).st_mode & 0o777 == 0o700, d
    s.stop()
    shutil.rmtree(workdir / "temp")
    (workdir / "elsewhere").mkdir()
    (workdir / "temp").mkdir()
    os.symlink(workdir / "elsewhere", workdir / "temp" / "temp_files")
    r = subprocess.run([str(BIN)], cwd=workdir, capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert "初始化临时文件管理器失败: 创建临时文件目录失败: temporary directory temp/temp_files is a symbolic link" in r.stderr


def test_hostile_metadata_deletes_nothing_and_unlisted_copies_go(workdir, unstarted_service):
    s = unstarted_service
    tdir = workdir / "temp" / "temp_files"
    tdir.mkdir(parents=True)
    victim = workdir / "victim2.txt"
    victim.write_text("keep")
    # The sample's relative key climbs from the working directory; aim it here.
    sample = json.loads((HOSTILE / "metadata-deletes-named-paths.json").read_text())
    sample["victim2.txt"] = sample.pop("../../victim2.txt")
    (tdir / "metadata.json").write_text(json.dumps(sample))
    (tdir / "preview-range-77.tmp").write_text("left by a killed run")
    s.start()
    assert victim.read_text() == "keep"
    assert not (tdir / "preview-range-77.tmp").exists()
    assert "清理无记录的临时文件: temp/temp_files/preview-range-77.tmp" in s.log()


def test_sparse_tar_entry_is_extracted_with_its_holes(workdir, service):
    # GNU tar keeps the holes of a sparse file as a map: 256 MiB that are
    # almost all hole make a tiny archive and must not cost 256 MiB of disk.
    src = workdir / "src"
    src.mkdir()
    with open(src / "disk.img", "wb") as f:
        f.write(b"start")
        f.seek(256 << 20)
        f.write(b"end")
    subprocess.run(["tar", "-S", "-czf", str(workdir / "content" / "s.tar.gz"), "-C", str(src), "disk.img"],
                   check=True)
    assert (workdir / "content" / "s.tar.gz").stat().st_size < 10000
    r = request("/api/extract?" + q(archive="s.tar.gz", file="disk.img", action="extract"))
    assert r.status == 200, r.body
    out = workdir / "content" / "disk.img"
    st = out.stat()
    assert st.st_size == (256 << 20) + 3
    assert st.st_blocks * 512 < 1 << 20
    with open(out, "rb") as f:
        assert f.read(5) == b"start"
        f.seek(256 << 20)
        assert f.read() == b"end"
