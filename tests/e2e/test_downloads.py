"""Downloads: one entry whole as an attachment (action=download), the whole-entry
inline view (action=view), and folders or selections as one ZIP (/api/zip)."""
import http.client
import io
import json
import os
import subprocess
import tarfile
import time
import urllib.parse
import zipfile

import py7zr
import pytest

from conftest import PORT, q, request

TEXT = ("line of text, gut und schön\n" * 8000).encode()  # past the 100 KiB text cut
PICTURE = os.urandom(50_000)
SUB = b"nested file\n" * 100
MTIME = 1_600_000_000  # 2020-09-13 12:26:40 UTC, an even second

TREE = {
    "docs/read me é.txt": TEXT,
    "photos/a.jpg": PICTURE,
    "photos/sub/b.txt": SUB,
}


def make_zip(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for d in ("docs/", "photos/", "photos/sub/"):
            z.writestr(zipfile.ZipInfo(d, time.localtime(MTIME)[:6]), b"")
        for name, data in TREE.items():
            z.writestr(zipfile.ZipInfo(name, time.localtime(MTIME)[:6]), data, zipfile.ZIP_DEFLATED)


def make_tgz(path, extra=()):
    with tarfile.open(path, "w:gz") as t:
        for d in ("docs", "photos", "photos/sub"):
            info = tarfile.TarInfo(d)
            info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, MTIME
            t.addfile(info)
        for name, data in list(TREE.items()) + list(extra):
            info = tarfile.TarInfo(name)
            info.size, info.mtime = len(data), MTIME
            t.addfile(info, io.BytesIO(data))


def make_7z(path):
    src = path.parent.parent / "src7z"
    for name, data in TREE.items():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_bytes(data)
    with py7zr.SevenZipFile(path, "w") as z:
        for name in TREE:
            z.write(src / name, name)


@pytest.fixture
def archives(workdir):
    content = workdir / "content"
    make_zip(content / "album.zip")
    make_tgz(content / "album.tar.gz", extra=[("../evil.txt", b"outside"), ("photos/..", b"x")])
    make_7z(content / "album.7z")
    return content


def post(path, body, content_type="application/json", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    try:
        conn.request("POST", path, body=body, headers={"Content-Type": content_type, **(headers or {})})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


def extract_url(archive, entry, action):
    return "/api/extract?" + q(archive=archive, file=entry, action=action)


ATTACHMENT = "attachment; filename=\"read me _.txt\"; filename*=UTF-8''read%20me%20%C3%A9.txt"


@pytest.mark.parametrize("archive", ["album.zip", "album.tar.gz", "album.7z"])
def test_download_gives_the_whole_entry_as_an_attachment_with_ranges(service, archives, archive):
    r = request(extract_url(archive, "docs/read me é.txt", "download"))
    assert r.status == 200 and r.body == TEXT  # no text cut
    assert r.header("Content-Disposition") == ATTACHMENT
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.header("Content-Security-Policy") == "sandbox"
    assert r.header("X-Content-Type-Options") == "nosniff"
    assert r.header("Accept-Ranges") == "bytes"

    # A browser resuming the download asks for the rest.
    r = request(extract_url(archive, "docs/read me é.txt", "download"), {"Range": "bytes=150000-"})
    assert r.status == 206 and r.body == TEXT[150000:]
    assert r.header("Content-Range") == f"bytes 150000-{len(TEXT) - 1}/{len(TEXT)}"
    assert r.header("Content-Disposition") == ATTACHMENT
    r = request(extract_url(archive, "docs/read me é.txt", "download"), {"Range": f"bytes={len(TEXT)}-"})
    assert r.status == 416 and r.header("Content-Range") == f"bytes */{len(TEXT)}"

    r = request(extract_url(archive, "photos/a.jpg", "download"))
    assert (r.status, r.body, r.header("Content-Type")) == (200, PICTURE, "image/jpeg")
    assert r.header("Content-Disposition") == "attachment; filename=\"a.jpg\"; filename*=UTF-8''a.jpg"


def test_download_of_a_rar_entry_goes_through_its_copy(service, workdir):
    import shutil
    from conftest import FIXTURES
    shutil.copy(FIXTURES / "rar" / "rar5_multiple_files.rar", workdir / "content" / "m.rar")
    listing = request("/api/list?" + q(file="m.rar")).json()["files"]
    entry = next(e for e in listing if not e["isDir"])
    whole = request(extract_url("m.rar", entry["path"], "preview"))
    r = request(extract_url("m.rar", entry["path"], "download"), {"Range": "bytes=1-"})
    assert r.status == 206 and r.body == whole.body[1:]
    assert r.header("Content-Disposition").startswith("attachment; ")


def test_view_shows_the_whole_text_inline_and_unknown_actions_keep_the_preview(service, archives):
    r = request(extract_url("album.zip", "docs/read me é.txt", "view"))
    assert r.status == 200 and r.body == TEXT
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.header("Content-Disposition") == ATTACHMENT.replace("attachment", "inline")
    # An action the service does not know still previews, cut as before.
    r = request(extract_url("album.zip", "docs/read me é.txt", "whatever"))
    assert r.status == 200 and len(r.body) == 102400


def test_a_download_is_a_read_that_another_site_may_ask_for(service, archives):
    r = request(extract_url("album.zip", "photos/a.jpg", "download"),
                {"Sec-Fetch-Site": "cross-site", "Origin": "http://elsewhere.example"})
    assert r.status == 200 and r.body == PICTURE


def unzipped(body, tmp_path):
    """The ZIP's entries by name, after Info-ZIP's own test of it."""
    path = tmp_path / "got.zip"
    path.write_bytes(body)
    test = subprocess.run(["unzip", "-t", str(path)], capture_output=True, text=True)
    assert test.returncode == 0, test.stdout + test.stderr
    return zipfile.ZipFile(path)


@pytest.mark.parametrize("archive", ["album.zip", "album.tar.gz"])
def test_a_folder_as_zip_names_entries_from_its_parent_and_keeps_times(service, archives, archive, tmp_path):
    r = request("/api/zip?" + q(archive=archive, path="photos"))
    assert r.status == 200, r.body
    assert r.header("Content-Type") == "application/zip"
    assert r.header("Content-Disposition") == "attachment; filename=\"photos.zip\"; filename*=UTF-8''photos.zip"
    assert r.header("Content-Length") is None  # made while it is sent
    z = unzipped(r.body, tmp_path)
    infos = {i.filename: i for i in z.infolist()}
    assert set(infos) == {"photos/", "photos/a.jpg", "photos/sub/", "photos/sub/b.txt"}
    assert z.read("photos/a.jpg") == PICTURE and z.read("photos/sub/b.txt") == SUB
    # Pictures are stored as they are; the rest is deflated.
    assert infos["photos/a.jpg"].compress_type == zipfile.ZIP_STORED
    assert infos["photos/sub/b.txt"].compress_type == zipfile.ZIP_DEFLATED
    assert infos["photos/sub/b.txt"].date_time == time.localtime(MTIME)[:6]
    assert infos["photos/sub/"].is_dir()
    # The extended timestamp carries the exact time.
    extra = infos["photos/sub/b.txt"].extra
    at = extra.find(b"UT\x05\x00")
    assert at >= 0 and int.from_bytes(extra[at + 5:at + 9], "little") == MTIME


def test_the_whole_archive_as_zip_is_named_after_it_and_skips_unsafe_names(service, archives, tmp_path):
    r = request("/api/zip?" + q(archive="album.tar.gz", path=""))
    assert r.status == 200, r.body
    assert r.header("Content-Disposition") == "attachment; filename=\"album.zip\"; filename*=UTF-8''album.zip"
    z = unzipped(r.body, tmp_path)
    names = set(z.namelist())
    assert names == {"docs/", "photos/", "photos/sub/", *TREE}
    assert z.read("docs/read me é.txt") == TEXT
    assert z.getinfo("docs/read me é.txt").flag_bits & 0x800  # UTF-8 names


def test_a_selection_as_zip_is_named_relative_to_its_common_parent(service, archives, tmp_path):
    status, headers, body = post("/api/zip", json.dumps(
        {"archive": "album.zip", "paths": ["photos/a.jpg", "photos/sub/"]}).encode())
    assert status == 200, body
    assert headers["Content-Disposition"] == "attachment; filename=\"photos.zip\"; filename*=UTF-8''photos.zip"
    z = unzipped(body, tmp_path)
    assert sorted(z.namelist()) == ["a.jpg", "sub/", "sub/b.txt"]

    # Across folders the parent is the archive's top; a page's form asks the same.
    form = urllib.parse.urlencode([("archive", "album.7z"), ("paths", "docs/read me é.txt"), ("paths", "photos")])
    status, headers, body = post("/api/zip", form.encode(), "application/x-www-form-urlencoded")
    assert status == 200, body
    assert headers["Content-Disposition"].startswith("attachment; filename=\"album.zip\"")
    z = unzipped(body, tmp_path)
    assert {n for n in z.namelist() if not n.endswith("/")} == set(TREE)
    assert z.read("docs/read me é.txt") == TEXT


@pytest.mark.parametrize("body,content_type,status", [
    (b"{not json", "application/json", 400),
    (b"[1, 2]", "application/json", 400),
    (json.dumps({"archive": "album.zip", "paths": "photos"}).encode(), "application/json", 400),
    (json.dumps({"archive": "album.zip", "paths": [3]}).encode(), "application/json", 400),
    (json.dumps({"archive": "album.zip", "paths": []}).encode(), "application/json", 400),
    (json.dumps({"paths": ["photos"]}).encode(), "application/json", 400),
    (json.dumps({"archive": "album.zip", "paths": ["../etc/passwd"]}).encode(), "application/json", 400),
    (json.dumps({"archive": "album.zip", "paths": ["/etc"]}).encode(), "application/json", 400),
    (json.dumps({"archive": "../album.zip", "paths": ["photos"]}).encode(), "application/json", 400),
    (json.dumps({"archive": "album.zip", "paths": ["nothing/here"]}).encode(), "application/json", 404),
    (json.dumps({"archive": "photo", "paths": ["photos"]}).encode(), "application/json", 400),
    (json.dumps({"archive": "absent.zip", "paths": ["photos"]}).encode(), "application/json", 500),
    (b"archive=album.zip", "application/x-www-form-urlencoded", 400),
])
def test_bad_selections_get_the_bilingual_error(service, archives, body, content_type, status):
    got, headers, reply = post("/api/zip", body, content_type)
    assert got == status, reply
    j = json.loads(reply)
    assert j["error"] and j["enError"] and "details" in j


@pytest.mark.parametrize("query,status", [
    ({"path": "photos"}, 400),
    ({"archive": "album.zip", "path": "../photos"}, 400),
    ({"archive": "album.zip", "path": "pho"}, 404),  # a prefix of a name is not its folder
    ({"archive": "absent.zip", "path": ""}, 500),
])
def test_bad_folder_requests_get_the_bilingual_error(service, archives, query, status):
    r = request("/api/zip?" + q(**query))
    assert r.status == status, r.body
    assert r.json()["enError"]


def test_a_client_going_away_stops_the_zip(service, workdir):
    import socket
    with tarfile.open(workdir / "content" / "big.tar.gz", "w:gz") as t:
        for i in range(40):
            data = os.urandom(1 << 20)
            info = tarfile.TarInfo(f"big/{i}.bin")
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    s = socket.create_connection(("127.0.0.1", PORT))
    s.sendall(b"GET /api/zip?" + q(archive="big.tar.gz", path="big").encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    assert s.recv(4096).startswith(b"HTTP/1.1 200")
    s.close()
    deadline = time.time() + 20
    while "打包下载失败" not in service.log() and time.time() < deadline:
        time.sleep(0.05)
    assert "打包下载失败" in service.log()
