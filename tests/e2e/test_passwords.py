"""Encrypted archives: the X-Archive-Password header (percent-encoded UTF-8),
ZIP's PKWARE and WinZip AES encryption (made by 7zz and Info-ZIP's zip),
7zAES entries and headers, the 403 replies of a missing or wrong password,
and the password kept out of logs, records and file names."""
import http.client
import json
import random
import struct
import subprocess
import time
import urllib.parse
import zipfile
import zlib

import pytest

from conftest import PORT, q, request

PASSWORD = "Geheim-密码 1"
HEADER = {"X-Archive-Password": urllib.parse.quote(PASSWORD, safe="")}
# 7zz takes only ASCII passwords for ZIP (7z's are UTF-16: the UTF-8 one is tried there).
ASCII_PASSWORD = "Geheim %+1"
ASCII_HEADER = {"X-Archive-Password": urllib.parse.quote(ASCII_PASSWORD, safe="")}
WRONG = {"X-Archive-Password": "not-it"}

rng = random.Random(23)
TEXT = b" ".join(rng.choice([b"alpha", b"beta", b"gamma", b"delta", b"\xe5\xaf\x86"]) for _ in range(120_000))
NOISE = rng.randbytes(300_000)
DATA = TEXT + NOISE + TEXT[:50_000]


def sources(workdir):
    src = workdir / "src"
    src.mkdir(exist_ok=True)
    (src / "data.bin").write_bytes(DATA)
    (src / "notes.txt").write_bytes(TEXT[:3000])
    (src / "plain.txt").write_bytes(b"not secret")
    return src


def seven(*args, cwd):
    subprocess.run(["7zz", "a", "-bso0", "-bsp0", *args], cwd=cwd, check=True)


ZIP_KINDS = {
    "zipcrypto-deflate": ["-tzip", "-mem=ZipCrypto"],
    "zipcrypto-stored": ["-tzip", "-mem=ZipCrypto", "-mx=0"],
    "aes128": ["-tzip", "-mem=AES128"],
    "aes192": ["-tzip", "-mem=AES192"],
    "aes256": ["-tzip", "-mem=AES256"],
    "aes256-stored": ["-tzip", "-mem=AES256", "-mx=0"],
    "aes256-bzip2": ["-tzip", "-mem=AES256", "-mm=BZip2"],
}


def make_encrypted_zip(workdir, kind, name="e.zip"):
    """data.bin and notes.txt encrypted, plain.txt added after without a password."""
    src = sources(workdir)
    path = workdir / "content" / name
    password = ASCII_PASSWORD
    seven(*ZIP_KINDS[kind], "-p" + password, str(path), "data.bin", "notes.txt", cwd=src)
    seven("-tzip", str(path), "plain.txt", cwd=src)
    return path


def preview(archive, entry, headers=None):
    return request("/api/extract?" + q(archive=archive, file=entry, action="preview"), headers=headers)


def assert_refused(r, en, zh):
    assert r.status == 403, (r.status, r.body[:300])
    body = r.json()
    assert (body["enError"], body["error"]) == (en, zh)
    assert "alpha" not in body["details"] and "data.bin" not in body["details"]


def assert_download_fails_before_its_end(archive, entry, size):
    """A download whose encrypted data fail their check near the end is
    answered 500 or cut short: its last bytes are never sent."""
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    conn.request("GET", "/api/extract?" + q(archive=archive, file=entry, action="download"), headers=ASCII_HEADER)
    resp = conn.getresponse()
    try:
        resp.read()
        assert resp.status == 500
    except http.client.IncompleteRead as cut:
        assert len(cut.partial) < size
    finally:
        conn.close()


@pytest.mark.parametrize("kind", list(ZIP_KINDS))
def test_zip_encryptions_open_with_the_password_only(service, workdir, kind):
    make_encrypted_zip(workdir, kind)
    header = ASCII_HEADER
    r = request("/api/list?" + q(file="e.zip"))
    assert r.status == 200
    files = {f["name"]: f for f in r.json()["files"]}
    assert files["data.bin"]["encrypted"] is True and files["notes.txt"]["encrypted"] is True
    assert "encrypted" not in files["plain.txt"]
    # The plain entry needs nothing; the others the right password.
    assert preview("e.zip", "plain.txt").body == b"not secret"
    assert_refused(preview("e.zip", "data.bin"), "Password required", "需要密码")
    assert_refused(preview("e.zip", "data.bin", WRONG), "Wrong password", "密码错误")
    r = preview("e.zip", "data.bin", header)
    assert r.status == 200 and r.body == DATA
    r = preview("e.zip", "data.bin", {**header, "Range": "bytes=700000-800000"})
    assert r.status == 206 and r.body == DATA[700_000:800_001]
    r = request("/api/extract?" + q(archive="e.zip", file="notes.txt", action="extract"), headers=header)
    assert r.status == 200, r.body
    assert (workdir / "content" / "notes.txt").read_bytes() == TEXT[:3000]


def test_zipcrypto_with_data_descriptor_checks_the_time_byte(service, workdir):
    # Info-ZIP's zip reading standard input writes the sizes and CRC after the
    # data (flag bit 3): the password check byte then comes from the time.
    path = workdir / "content" / "dd.zip"
    subprocess.run(["zip", "-q", "-P", ASCII_PASSWORD, str(path), "-"], input=DATA, check=True)
    assert zipfile.ZipFile(path).infolist()[0].flag_bits & 0x9 == 0x9
    assert preview("dd.zip", "-", ASCII_HEADER).body == DATA
    assert_refused(preview("dd.zip", "-", WRONG), "Wrong password", "密码错误")


def entry_data_span(raw, info):
    name_len, extra_len = struct.unpack_from("<HH", raw, info.header_offset + 26)
    start = info.header_offset + 30 + name_len + extra_len
    return start, start + info.compress_size


def set_ae2(raw, z):
    """Every AES entry made AE-2: version 2 in both extra fields, CRC zero."""
    for info in z.infolist():
        if info.compress_type != 99:
            continue
        for base in (info.header_offset + 30 + len(info.filename.encode()),):
            i = raw.find(b"\x01\x99\x07\x00", base)
            raw[i + 4:i + 6] = b"\x02\x00"
        struct.pack_into("<I", raw, info.header_offset + 14, 0)
    cd = raw.find(b"PK\x01\x02")
    while cd != -1:
        if struct.unpack_from("<H", raw, cd + 10)[0] == 99:
            struct.pack_into("<I", raw, cd + 16, 0)
            n, e = struct.unpack_from("<HH", raw, cd + 28)
            i = raw.find(b"\x01\x99\x07\x00", cd + 46 + n, cd + 46 + n + e)
            raw[i + 4:i + 6] = b"\x02\x00"
        cd = raw.find(b"PK\x01\x02", cd + 4)


def test_ae2_has_no_crc_and_a_damaged_aes_entry_fails_before_its_last_byte(service, workdir):
    path = make_encrypted_zip(workdir, "aes256-stored")
    raw = bytearray(path.read_bytes())
    z = zipfile.ZipFile(path)
    set_ae2(raw, z)
    (workdir / "content" / "ae2.zip").write_bytes(bytes(raw))
    assert preview("ae2.zip", "data.bin", ASCII_HEADER).body == DATA
    # One bit changed in the encrypted data: the authentication code fails.
    start, end = entry_data_span(raw, z.getinfo("notes.txt"))
    raw[start + 100] ^= 0x01
    (workdir / "content" / "bad.zip").write_bytes(bytes(raw))
    r = preview("bad.zip", "notes.txt", ASCII_HEADER)
    assert r.status == 500 and b"alpha" not in r.body
    start, end = entry_data_span(raw, z.getinfo("data.bin"))
    raw[end - 50] ^= 0x01
    (workdir / "content" / "bad2.zip").write_bytes(bytes(raw))
    assert_download_fails_before_its_end("bad2.zip", "data.bin", len(DATA))


@pytest.mark.parametrize("value", ["x" * 10 * 1024, "%zz", "%4", "a%0Ab", "%7F", "%C3%28", "%C2%85"])
def test_malformed_password_header_is_refused(service, workdir, value):
    make_encrypted_zip(workdir, "aes256")
    for path in ("/api/list?" + q(file="e.zip"),
                 "/api/extract?" + q(archive="e.zip", file="data.bin", action="preview"),
                 "/api/zip?" + q(archive="e.zip")):
        r = request(path, headers={"X-Archive-Password": value})
        assert r.status == 400, (path, r.status)
        assert r.json()["enError"] == "Invalid password"


def post(path, body, headers):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    try:
        conn.request("POST", path, body=body, headers=headers)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def test_zip_downloads_and_jobs_take_the_password(service, workdir, tmp_path):
    make_encrypted_zip(workdir, "aes256")
    assert_refused(request("/api/zip?" + q(archive="e.zip")), "Password required", "需要密码")
    r = request("/api/zip?" + q(archive="e.zip"), headers=ASCII_HEADER)
    assert r.status == 200
    (tmp_path / "out.zip").write_bytes(r.body)
    assert zipfile.ZipFile(tmp_path / "out.zip").read("data.bin") == DATA
    # A page's form cannot send headers: it sends the same text as a field.
    form = urllib.parse.urlencode({"archive": "e.zip", "paths": "notes.txt", "password": ASCII_HEADER["X-Archive-Password"]})
    status, body = post("/api/zip", form, {"Content-Type": "application/x-www-form-urlencoded"})
    assert status == 200
    (tmp_path / "sel.zip").write_bytes(body)
    assert zipfile.ZipFile(tmp_path / "sel.zip").read("notes.txt") == TEXT[:3000]
    form = urllib.parse.urlencode({"archive": "e.zip", "paths": "notes.txt", "password": "wrong"})
    status, body = post("/api/zip", form, {"Content-Type": "application/x-www-form-urlencoded"})
    assert status == 403 and json.loads(body)["enError"] == "Wrong password"

    def job(headers):
        status, body = post("/api/jobs", json.dumps({"archive": "e.zip", "paths": ["data.bin"]}),
                            {"Content-Type": "application/json", **headers})
        assert status == 202, body
        job_id = json.loads(body)["id"]
        deadline = time.time() + 60
        while time.time() < deadline:
            state = request("/api/jobs/" + job_id).json()
            if state["state"] != "running":
                return state
            time.sleep(0.05)
        raise AssertionError("job did not end")

    failed = job({})
    assert failed["state"] == "failed" and failed["error"]["enError"] == "Password required"
    assert job(WRONG)["error"]["enError"] == "Wrong password"
    done = job(ASCII_HEADER)
    assert done["state"] == "done", done
    assert (workdir / "content" / done["folder"] / "data.bin").read_bytes() == DATA


def test_password_never_reaches_logs_records_or_file_names(service, workdir):
    make_encrypted_zip(workdir, "aes256")
    preview("e.zip", "data.bin", {**ASCII_HEADER, "Range": "bytes=10-20"})
    preview("e.zip", "data.bin", {"X-Archive-Password": urllib.parse.quote("wrong-Geheim", safe="")})
    preview("e.zip", "missing.bin", ASCII_HEADER)
    service.stop()
    seen = service.log() + service.request_log()
    for p in workdir.rglob("*"):
        seen += p.name + "\n"
        if p.is_file() and p.suffix in (".json", ".tmp", "") and p.stat().st_size < 1_000_000:
            seen += p.read_bytes().decode(errors="replace")
    assert "Geheim" not in seen and urllib.parse.quote("Geheim") not in seen


SEVEN_KINDS = {
    "lzma2": ["-t7z", "-m0=LZMA2"],
    "lzma2-header": ["-t7z", "-m0=LZMA2", "-mhe=on"],
    "solid-bzip2-header": ["-t7z", "-m0=BZip2", "-ms=on", "-mhe=on"],
    "copy": ["-t7z", "-m0=Copy"],
}


@pytest.mark.parametrize("kind", list(SEVEN_KINDS))
def test_7z_entries_and_headers_open_with_the_password_only(service, workdir, kind):
    src = sources(workdir)
    seven(*SEVEN_KINDS[kind], "-p" + PASSWORD, str(workdir / "content" / "e.7z"), "data.bin", "notes.txt", cwd=src)
    encrypted_header = "header" in kind
    r = request("/api/list?" + q(file="e.7z"))
    if encrypted_header:
        assert_refused(r, "Password required", "需要密码")
        assert_refused(request("/api/list?" + q(file="e.7z"), headers=WRONG), "Wrong password", "密码错误")
        r = request("/api/list?" + q(file="e.7z"), headers=HEADER)
    assert r.status == 200, r.body
    files = {f["name"]: f for f in r.json()["files"]}
    assert files["data.bin"]["encrypted"] is True and files["data.bin"]["size"] == len(DATA)
    if not encrypted_header:
        assert_refused(preview("e.7z", "data.bin"), "Password required", "需要密码")
    if kind != "copy":  # stored data have no structure to tell a wrong key by before their CRC
        assert_refused(preview("e.7z", "data.bin", WRONG), "Wrong password", "密码错误")
    r = preview("e.7z", "data.bin", HEADER)
    assert r.status == 200 and r.body == DATA
    r = preview("e.7z", "data.bin", {**HEADER, "Range": "bytes=650000-650099"})
    assert r.status == 206 and r.body == DATA[650_000:650_100]
    r = request("/api/zip?" + q(archive="e.7z"), headers=HEADER)
    assert r.status == 200
    (workdir / "out.zip").write_bytes(r.body)
    assert zipfile.ZipFile(workdir / "out.zip").read("notes.txt") == TEXT[:3000]


def test_7z_header_under_a_wrong_password_is_refused_however_it_decodes(service, workdir):
    # Many wrong passwords: each turns the header into different garbage; every
    # one must end in the wrong-password reply (never a crash or another error).
    src = sources(workdir)
    seven("-t7z", "-mhe=on", "-p" + PASSWORD, str(workdir / "content" / "h.7z"), "plain.txt", cwd=src)
    for i in range(40):
        r = request("/api/list?" + q(file="h.7z"), headers={"X-Archive-Password": f"guess{i}"})
        assert_refused(r, "Wrong password", "密码错误")


def test_encrypted_rar_is_refused_with_its_reason(service, workdir):
    import shutil
    from conftest import FIXTURES
    shutil.copytree(FIXTURES / "rar", workdir / "content" / "rar")
    r = request("/api/list?" + q(file="rar/rar_encryption_data.rar"))
    assert r.status == 200 and all(f.get("encrypted") for f in r.json()["files"] if not f["isDir"])
    cases = [
        request("/api/list?" + q(file="rar/rar_encryption_header.rar"), headers=HEADER),
        preview("rar/rar_encryption_data.rar", "foo.txt"),
        preview("rar/rar_encryption_data.rar", "foo.txt", HEADER),
        request("/api/extract?" + q(archive="rar/rar5_encrypted.rar", file="d.txt", action="extract"), headers=HEADER),
    ]
    for r in cases:
        assert r.status == 501, (r.status, r.body[:200])
        body = r.json()
        assert (body["error"], body["enError"]) == ("不支持加密的 RAR 压缩包", "Encrypted RAR archives are not supported")
        assert "unar" in body["details"]
    assert not (workdir / "content" / "rar" / "d.txt").exists()


def test_long_aes_entry_is_decrypted_ahead_and_still_checked_before_its_end(service, workdir):
    # Over 2 MiB of encrypted data: read ahead piece by piece on a second thread.
    big = random.Random(5).randbytes(5_000_000)
    src = workdir / "src"
    src.mkdir()
    (src / "big.bin").write_bytes(big)
    path = workdir / "content" / "big.zip"
    seven("-tzip", "-mem=AES256", "-mx=0", "-p" + ASCII_PASSWORD, str(path), "big.bin", cwd=src)
    assert preview("big.zip", "big.bin", ASCII_HEADER).body == big
    r = preview("big.zip", "big.bin", {**ASCII_HEADER, "Range": "bytes=4000000-4000099"})
    assert r.status == 206 and r.body == big[4_000_000:4_000_100]
    raw = bytearray(path.read_bytes())
    start, end = entry_data_span(raw, zipfile.ZipFile(path).getinfo("big.bin"))
    raw[end - 20] ^= 0x01
    (workdir / "content" / "bad.zip").write_bytes(bytes(raw))
    assert_download_fails_before_its_end("bad.zip", "big.bin", len(big))
    # Previews that stop early leave no worker behind (the service stays clean at shutdown).
    for _ in range(5):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
        conn.request("GET", "/api/extract?" + q(archive="big.zip", file="big.bin", action="download"), headers=ASCII_HEADER)
        conn.getresponse().read(1000)
        conn.close()


def test_thumbnails_of_encrypted_pictures_need_the_password_and_are_kept_nowhere(service, workdir):
    # A 64 x 48 PNG, encrypted; the same picture beside it in the clear.
    rows = b"".join(b"\0" + b"".join(bytes((x * 3 % 256, y * 5 % 256, 99)) for x in range(64)) for y in range(48))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 48, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    src = sources(workdir)
    (src / "locked.png").write_bytes(png)
    (src / "open.png").write_bytes(png)
    path = workdir / "content" / "pics.zip"
    seven("-tzip", "-mem=AES256", "-p" + ASCII_PASSWORD, str(path), "locked.png", cwd=src)
    seven("-tzip", str(path), "open.png", cwd=src)

    def thumb(entry, headers=None, route="thumb"):
        extra = {"size": "32"} if route == "thumb" else {}
        return request(f"/api/{route}?" + q(archive="pics.zip", file=entry, **extra), headers=headers)

    assert_refused(thumb("locked.png"), "Password required", "需要密码")
    assert_refused(thumb("locked.png", WRONG), "Wrong password", "密码错误")
    for route in ("thumb", "picture"):
        r = thumb("locked.png", ASCII_HEADER, route)
        assert r.status == 200, r.body[:300]
        assert r.header("Cache-Control") == "no-store" and r.header("ETag") is None
        # Nothing was kept that a request without the password could be given.
        assert_refused(thumb("locked.png", route=route), "Password required", "需要密码")
    # A picture in the clear is still cached and tagged.
    r = thumb("open.png")
    assert r.status == 200 and r.header("ETag") and "max-age" in r.header("Cache-Control")
    r = request("/api/thumb?" + q(archive="pics.zip", file="locked.png", size="32"), headers={"X-Archive-Password": "%zz"})
    assert r.status == 400
