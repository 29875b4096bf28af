"""What every reply says about itself to the browser, and which writes another origin may ask for.

Entry bytes come with "Content-Security-Policy: sandbox" (they never run as the
service), the front-end's files with the strict page policy, and every reply,
of whatever kind, with "X-Content-Type-Options: nosniff". An extraction asked
for by a page of another origin is refused with 403.
"""
import json
import socket
import zipfile

import pytest

from conftest import FIXTURES, q, request

SITE_POLICY = ("default-src 'self'; img-src 'self' blob: data:; media-src 'self' blob:; frame-src 'self' blob:; "
               "object-src 'none'; base-uri 'none'")


def raw(data: bytes):
    with socket.create_connection(("127.0.0.1", 8888), timeout=30) as s:
        s.sendall(data)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
        return out


@pytest.fixture
def archives(workdir):
    content = workdir / "content"
    with zipfile.ZipFile(content / "page.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("page.html", "<html><script>document.title='ran'</script><p>hello</p></html>")
        z.writestr("pic.svg", '<svg xmlns="http://www.w3.org/2000/svg"><script>window.ran=1</script></svg>')
        z.writestr("blob.bin", bytes(range(256)) * 64)
        z.writestr("notes.txt", "plain text\n")
    (content / "rar.rar").write_bytes((FIXTURES / "rar" / "rar.rar").read_bytes())
    return content


def entry(archive, file, action="preview", **extra):
    return "/api/extract?" + q(archive=archive, file=file, action=action, **extra)


def first_rar_file(service):
    listing = request("/api/list?" + q(file="rar.rar")).json()
    return next(f["path"] for f in listing["files"] if not f["isDir"])


def test_entry_bytes_are_sandboxed_in_every_preview_reply(service, archives):
    rar_file = first_rar_file(service)
    cases = [
        # (path, request headers, status, content type)
        (entry("page.zip", "page.html"), {}, 200, "text/html"),
        (entry("page.zip", "pic.svg"), {}, 200, "image/svg+xml"),
        (entry("page.zip", "pic.svg", action="anything"), {}, 200, "image/svg+xml"),
        (entry("page.zip", "blob.bin"), {"Range": "bytes=10-19"}, 206, "application/octet-stream"),
        (entry("page.zip", "blob.bin"), {"Range": "bytes=99999-"}, 416, None),
        (entry("page.zip", "notes.txt"), {}, 200, "text/plain"),
        (entry("rar.rar", rar_file), {}, 200, None),
        (entry("rar.rar", rar_file), {"Range": "bytes=0-0"}, 206, None),
    ]
    for path, headers, status, ctype in cases:
        r = request(path, headers=headers)
        assert r.status == status, (path, headers, r.status, r.body[:200])
        assert r.header("Content-Security-Policy") == "sandbox", (path, headers)
        assert r.header("X-Content-Type-Options") == "nosniff", (path, headers)
        if ctype:
            assert r.header("Content-Type") == ctype, (path, r.header("Content-Type"))


def test_the_front_end_carries_the_page_policy(service, workdir):
    etag = request("/assets/app.js").header("ETag")
    cases = [
        ("/", {}, 200),
        ("/viewer?" + q(file="a.zip"), {}, 200),
        ("/assets/app.js", {}, 200),
        ("/assets/app.js", {"If-None-Match": etag}, 304),
        ("/api/test", {}, 200),
    ]
    for path, headers, status in cases:
        r = request(path, headers=headers)
        assert r.status == status, path
        assert r.header("Content-Security-Policy") == SITE_POLICY, path
        assert r.header("Referrer-Policy") == "no-referrer", path
        assert r.header("X-Content-Type-Options") == "nosniff", path
    # The pages hold no inline script or style that the policy would stop.
    for page in ("index.html", "test.html"):
        text = (workdir / "content" / "static" / page).read_text()
        assert "<script>" not in text and "<style" not in text and " style=" not in text, page
        assert " onclick=" not in text and "javascript:" not in text, page


def test_every_other_reply_says_nosniff(service, archives):
    cases = [
        ("/api/ping", 200),
        ("/api/list?" + q(file="page.zip"), 200),
        ("/api/list", 400),
        ("/api/list?" + q(file="nothing.zip"), 500),
        ("/api/nothing", 404),
        ("/api/ping/", 301),
        ("/api/fast-err-test", 302),
        ("/api/open?" + q(file="page.zip"), 200),
        (entry("page.zip", "notes.txt", action="extract"), 200),
        (entry("page.zip", "notes.txt", action="extract"), 409),
    ]
    for path, status in cases:
        r = request(path)
        assert r.status == status, (path, r.status)
        assert r.header("X-Content-Type-Options") == "nosniff", path
        assert r.header("Content-Security-Policy") is None, path
    # Refused before any handler ran: the server's own short replies.
    for wire, status in ((b"NONSENSE\r\n\r\n", b"400"),
                         (b"GET /a HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 70000 + b"\r\n\r\n", b"431")):
        head = raw(wire).split(b"\r\n\r\n")[0]
        assert head.startswith(b"HTTP/1.1 " + status), head
        assert b"\r\nX-Content-Type-Options: nosniff\r\n" in head + b"\r\n", head


# (what, request headers, refused)
WRITES = [
    ("no browser headers (curl)", {}, False),
    ("Sec-Fetch-Site same-origin", {"Sec-Fetch-Site": "same-origin", "Origin": "http://127.0.0.1:8888"}, False),
    ("Sec-Fetch-Site none", {"Sec-Fetch-Site": "none"}, False),
    ("Origin of the service", {"Origin": "http://127.0.0.1:8888"}, False),
    ("Sec-Fetch-Site same-site", {"Sec-Fetch-Site": "same-site"}, True),
    ("Sec-Fetch-Site cross-site", {"Sec-Fetch-Site": "cross-site"}, True),
    ("Origin on another port", {"Origin": "http://127.0.0.1:9999"}, True),
    ("Origin on another host", {"Origin": "http://localhost:8888"}, True),
    ("Origin null", {"Origin": "null"}, True),
]


def test_only_the_services_own_origin_may_extract(service, archives):
    target = archives / "notes.txt"
    for what, headers, refused in WRITES:
        r = request(entry("page.zip", "notes.txt", action="extract", overwrite="true"), headers=headers)
        if refused:
            assert r.status == 403, what
            body = r.json()
            assert body["error"] == "拒绝跨站请求" and body["enError"] == "Cross-site request refused", what
            assert body["details"], what
            assert not target.exists(), what
        else:
            assert r.status == 200, (what, r.body)
            assert target.read_text() == "plain text\n", what
            target.unlink()
        # Reads stay open to everyone: the same headers on a preview and a listing.
        assert request(entry("page.zip", "notes.txt"), headers=headers).status == 200, what
        assert request("/api/list?" + q(file="page.zip"), headers=headers).status == 200, what
    # Refused before the request is looked at any further: even a bad one gets the 403.
    r = request(entry("../x.zip", "a", action="extract"), headers={"Sec-Fetch-Site": "cross-site"})
    assert r.status == 403
    assert "拒绝跨站请求" in service.log()
    assert sorted(p.name for p in archives.iterdir()) == ["page.zip", "rar.rar", "static"]
