"""Split ZIP sets as `zip -s` writes them (x.z01, x.z02, ..., x.zip): the .zip
lists the whole set, and previews, ranges, extraction, ZIP downloads and jobs
read entries across the parts."""
import io
import random
import subprocess
import zipfile

import pytest

from conftest import q, request
from test_jobs import run_job

TEXT = b"".join(b"line %d of a text that deflates well\n" % i for i in range(6000))
NOISE = random.Random(5).randbytes(300_000)
FILES = {"docs/a.txt": TEXT, "media/noise.bin": NOISE, "docs/z.txt": b"the last one\n"}


@pytest.fixture
def split_set(workdir, tmp_path):
    src = tmp_path / "src"
    for name, data in FILES.items():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_bytes(data)
    shelf = workdir / "content" / "shelf"
    shelf.mkdir()
    subprocess.run(["zip", "-q", "-s", "64k", "-n", ".bin", str(shelf / "set.zip"), *FILES], cwd=src, check=True)
    assert (shelf / "set.z04").exists()
    return shelf


def extract(file, action, headers=None):
    return request("/api/extract?" + q(archive="shelf/set.zip", file=file, action=action), headers)


def test_the_set_lists_previews_ranges_and_downloads_across_parts(service, split_set, tmp_path):
    r = request("/api/list?" + q(file="shelf/set.zip"))
    assert r.status == 200, r.body
    assert sorted((f["path"], f["size"]) for f in r.json()["files"] if not f["isDir"]) == \
        sorted((name, len(data)) for name, data in FILES.items())
    for name, data in FILES.items():
        r = extract(name, "download")
        assert (r.status, r.body) == (200, data), name
    # A range that starts in one part and ends in another.
    r = extract("media/noise.bin", "preview", {"Range": "bytes=60000-200099"})
    assert (r.status, r.body) == (206, NOISE[60000:200100])

    r = request("/api/zip?" + q(archive="shelf/set.zip", path="media"))
    assert r.status == 200, r.body
    assert zipfile.ZipFile(io.BytesIO(r.body)).read("media/noise.bin") == NOISE

    r = extract("docs/a.txt", "extract")
    assert r.status == 200, r.body
    assert (split_set / "a.txt").read_bytes() == TEXT

    state = run_job("shelf/set.zip")
    assert state["state"] == "done", state
    for name, data in FILES.items():
        assert (split_set / state["folder"].split("/", 1)[1] / name).read_bytes() == data, name


def test_a_missing_part_or_one_outside_the_root_is_named(service, split_set, workdir):
    # The right bytes behind a link that leaves the archives root are refused too.
    outside = workdir / "outside.z02"
    (split_set / "set.z02").rename(outside)
    (split_set / "set.z02").symlink_to(outside)
    r = request("/api/list?" + q(file="shelf/set.zip"))
    assert r.status == 500
    assert "part set.z02 of the split archive" in r.json()["details"], r.body

    (split_set / "set.z02").unlink()
    r = request("/api/list?" + q(file="shelf/set.zip"))
    assert r.status == 500
    assert "zip: missing part set.z02 of the split archive" in r.json()["details"]
