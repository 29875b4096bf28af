"""The front-end's files, the index fallback and the service routes."""
import os
import time

import pytest

from conftest import request




def test_ping_exact(service):
    r = request("/api/ping")
    assert (r.status, r.body) == (200, b"Cratelens Server is Ready.")
    assert r.header("Content-Type") == "text/plain; charset=utf-8"


@pytest.mark.parametrize("method,path", [("GET", "/api/nothing"), ("POST", "/api/list"), ("GET", "/api"),
                                         ("GET", "/apix"), ("HEAD", "/api/ping"), ("DELETE", "/api/open")])
def test_unregistered_api_paths_answer_json_404(service, method, path):
    r = request(path, method=method)
    assert r.status == 404
    if method != "HEAD":
        assert r.body == b'{"error":"API route not found"}'
    assert r.header("Content-Type") == "application/json; charset=utf-8"


@pytest.mark.parametrize("path", ["/viewer?file=a.zip", "/assets/", "/no/such/page", "/Api/x",
                                  "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/static/index.html"])
def test_other_paths_get_the_index_page(service, workdir, path):
    r = request(path)
    assert r.status == 200
    assert r.body == (workdir / "content/static/index.html").read_bytes()


def test_dot_dot_never_leaves_static(service, workdir):
    (workdir / "content" / "secret.txt").write_text("secret")
    (workdir / "content" / "static" / "assets").mkdir(exist_ok=True)
    (workdir / "content" / "static" / "assets" / "app.js").write_text("js")
    assert request("/assets/../../secret.txt").body != b"secret"
    assert request("/%2e%2e/secret.txt").body != b"secret"
    assert request("/assets/app.js").body == b"js"


def test_symlink_in_static_is_refused(service, workdir):
    static = workdir / "content" / "static"
    (workdir / "outside.txt").write_text("outside")
    (static / "inside.txt").write_text("inside")
    os.symlink(static / "inside.txt", static / "link.txt")
    r = request("/link.txt")
    assert r.status == 500
    assert r.body == b""
    # A link leaving the front-end's folder is not there at all: the index page.
    os.symlink(workdir / "outside.txt", static / "out.txt")
    r = request("/out.txt")
    assert r.status == 200
    assert r.body == (static / "index.html").read_bytes()


def test_caching_validators_and_304(service, workdir):
    f = workdir / "content" / "static" / "APP.JS"
    f.write_bytes(b"x" * 255)
    os.utime(f, (16, 16))
    r = request("/APP.JS", headers={"Range": "bytes=0-9"})
    assert r.status == 200 and len(r.body) == 255  # ranges are not honoured here
    assert r.header("ETag") == '"10-ff"'
    assert r.header("Cache-Control") == "public, max-age=3600"
    assert r.header("Last-Modified") == "Thu, 01 Jan 1970 00:00:16 GMT"
    assert r.header("Accept-Ranges") == "bytes"
    assert r.header("Content-Type") == "text/javascript; charset=utf-8"
    r = request("/APP.JS", headers={"If-None-Match": '"10-ff"'})
    assert r.status == 304 and r.body == b""
    assert r.header("Content-Type") is None
    assert r.header("ETag") == '"10-ff"'
    # a different tag is ignored and the date decides
    r = request("/APP.JS", headers={"If-None-Match": '"nope"', "If-Modified-Since": "Thu, 01 Jan 1970 00:00:16 GMT"})
    assert r.status == 304
    r = request("/APP.JS", headers={"If-Modified-Since": "Thu, 01 Jan 1970 00:00:15 GMT"})
    assert r.status == 200
    # a date in another form counts as absent
    r = request("/APP.JS", headers={"If-Modified-Since": "Thursday, 01-Jan-70 00:00:16 GMT"})
    assert r.status == 200


def test_fractional_mtime_defeats_date_revalidation(service, workdir):
    f = workdir / "content" / "static" / "frac.css"
    f.write_text("body{}")
    os.utime(f, ns=(1_700_000_000_500_000_000, 1_700_000_000_500_000_000))
    first = request("/frac.css")
    assert first.header("Content-Type") == "text/css; charset=utf-8"
    assert request("/frac.css", headers={"If-Modified-Since": first.header("Last-Modified")}).status == 200
    assert request("/frac.css", headers={"If-None-Match": first.header("ETag")}).status == 304


@pytest.mark.parametrize("name,ctype", [("noext", "application/octet-stream"), ("x.ico", "application/octet-stream"),
                                        ("p.PNG", "image/png"), ("d.wasm", "application/wasm")])
def test_static_content_types(service, workdir, name, ctype):
    (workdir / "content" / "static" / name).write_bytes(b"data")
    assert request("/" + name).header("Content-Type") == ctype


def test_missing_index_page(service, workdir):
    (workdir / "content" / "static" / "index.html").unlink()
    r = request("/")
    assert (r.status, r.body) == (404, b"")
    r = request("/viewer?file=a.zip")
    assert (r.status, r.body) == (404, b"404 page not found")
    assert r.header("Content-Type") == "text/plain"


def test_trailing_slash_redirects(service):
    r = request("/api/open/?file=a.zip")
    assert r.status == 301
    assert r.header("Location") == "/api/open?file=a.zip"
