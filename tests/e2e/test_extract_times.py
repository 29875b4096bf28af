"""A file extracted beside its archive keeps the entry's modification time."""
import io
import os
import subprocess
import tarfile
import time
import zipfile

import pytest

from conftest import q, request

STAMP = 1_500_000_000  # 2017-07-14 02:40:00 UTC, an even second for ZIP's two-second steps


def tar_gz(path):
    with tarfile.open(path, "w:gz") as t:
        info = tarfile.TarInfo("dir/note.txt")
        info.size = 5
        info.mtime = STAMP
        t.addfile(info, io.BytesIO(b"hello"))


def zip_file(path):
    # MS-DOS times carry no zone: they are local times, as unzip reads them.
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("dir/note.txt", time.localtime(STAMP)[:6]), b"hello")


def seven_zip(path, tmp):
    src = tmp / "src"
    (src / "dir").mkdir(parents=True)
    (src / "dir" / "note.txt").write_bytes(b"hello")
    os.utime(src / "dir" / "note.txt", (STAMP, STAMP))
    subprocess.run(["7zz", "a", "-bd", "-y", str(path), "dir"], cwd=src, check=True, capture_output=True)


@pytest.mark.parametrize("name,entry,make", [
    ("a.tar.gz", "dir/note.txt", tar_gz),
    ("a.zip", "dir/note.txt", zip_file),
    ("a.7z", "dir/note.txt", seven_zip),
])
def test_extracted_file_keeps_entry_time(service, workdir, tmp_path, name, entry, make):
    archive = workdir / "content" / name
    if make is seven_zip:
        make(archive, tmp_path)
    else:
        make(archive)
    r = request("/api/extract?" + q(archive=name, file=entry, action="extract"))
    assert r.status == 200, r.body
    out = workdir / "content" / "note.txt"
    assert out.read_bytes() == b"hello"
    assert int(out.stat().st_mtime) == STAMP
