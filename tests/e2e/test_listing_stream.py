"""A large listing is sent as it is encoded; a small one keeps its length."""
import io
import tarfile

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
