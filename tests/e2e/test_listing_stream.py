"""A large listing is sent as it is encoded; a small one keeps its length."""
import gzip
import io
import json
import tarfile

import pytest

from conftest import q, request


def test_large_listing_is_chunked_small_one_has_a_length(service, workdir):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.PAX_FORMAT) as t:
        for i in range(2000):
            info = tarfile.TarInfo(f"dir{i % 7}/" + "n" * 200 + f"{i:05d}.txt")
            t.addfile(info, io.BytesIO(b""))
    (workdir / "content" / "big.tar.gz").write_bytes(buf.getvalue())
    r = request("/api/list?" + q(file="big.tar.gz"))
    assert r.status == 200
    assert r.header("Transfer-Encoding") == "chunked" and r.header("Content-Length") is None
    assert r.header("Content-Type") == "application/json; charset=utf-8"
    names = [f["name"] for f in r.json()["files"]]
    assert len(names) == 2000 and names == sorted(names)

    small = io.BytesIO()
    with tarfile.open(fileobj=small, mode="w:gz") as t:
        t.addfile(tarfile.TarInfo("a.txt"), io.BytesIO(b""))
    (workdir / "content" / "small.tar.gz").write_bytes(small.getvalue())
    r = request("/api/list?" + q(file="small.tar.gz"))
    assert r.status == 200 and r.header("Transfer-Encoding") is None
    assert r.header("Content-Length") == str(len(r.body))
    assert [f["name"] for f in r.json()["files"]] == ["a.txt"]


def _tar_gz(names):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.PAX_FORMAT) as t:
        for name in names:
            t.addfile(tarfile.TarInfo(name), io.BytesIO(b""))
    return buf.getvalue()


def test_listing_is_gzipped_when_the_client_accepts_it(service, workdir):
    (workdir / "content" / "big.tar.gz").write_bytes(
        _tar_gz([f"dir{i % 7}/名字 {i:05d}.txt" for i in range(5000)]))
    (workdir / "content" / "small.tar.gz").write_bytes(_tar_gz(["a.txt"]))
    for name, chunked in (("big.tar.gz", True), ("small.tar.gz", False)):
        path = "/api/list?" + q(file=name)
        plain = request(path)
        assert plain.header("Content-Encoding") is None and plain.header("Vary") is None
        packed = request(path, headers={"Accept-Encoding": "gzip, deflate, br"})
        assert packed.status == 200
        assert packed.header("Content-Encoding") == "gzip"
        assert packed.header("Vary") == "Accept-Encoding"
        assert packed.header("Content-Type") == "application/json; charset=utf-8"
        assert gzip.decompress(packed.body) == plain.body
        if chunked:
            assert packed.header("Transfer-Encoding") == "chunked" and packed.header("Content-Length") is None
            assert len(packed.body) * 5 < len(plain.body)
        else:
            assert packed.header("Content-Length") == str(len(packed.body))


@pytest.mark.parametrize("accept, packed", [
    ("gzip", True), ("GZIP;q=0.5", True), ("x-gzip", True), ("br;q=1, *;q=0.1", True),
    ("identity", False), ("gzip;q=0", False), ("gzip; q=0.000, *", False), ("br, deflate", False), ("*;q=0", False),
])
def test_accept_encoding_decides_the_coding(service, workdir, accept, packed):
    (workdir / "content" / "small.tar.gz").write_bytes(_tar_gz(["a.txt", "b/c.txt"]))
    r = request("/api/list?" + q(file="small.tar.gz"), headers={"Accept-Encoding": accept})
    assert r.status == 200
    assert (r.header("Content-Encoding") == "gzip") == packed
    body = gzip.decompress(r.body) if packed else r.body
    assert sorted(f["name"] for f in json.loads(body)["files"]) == ["a.txt", "b/c.txt"]


def test_listing_errors_stay_plain(service, workdir):
    r = request("/api/list?" + q(file="missing.zip"), headers={"Accept-Encoding": "gzip"})
    assert r.status >= 400 and r.header("Content-Encoding") is None
    assert "error" in r.json()
