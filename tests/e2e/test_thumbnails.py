"""GET /api/thumb: small WebP pictures of picture entries, cached, bounded."""
import struct
import subprocess
import zipfile
import zlib

import pytest

from conftest import FIXTURES, q, request


def png(width, height, idat=None):
    """An RGB PNG; its pixels a gradient unless idat (raw zlib data) is given."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    if idat is None:
        rows = b"".join(b"\x00" + bytes(v for x in range(width) for v in (x * 255 // width, y * 255 // height, 128))
                        for y in range(height))
        idat = zlib.compress(rows)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def webp_size(b):
    assert b[:4] == b"RIFF" and b[8:12] == b"WEBP", b[:16]
    kind = b[12:16]
    if kind == b"VP8X":
        return (int.from_bytes(b[24:27], "little") + 1, int.from_bytes(b[27:30], "little") + 1)
    if kind == b"VP8L":
        bits = int.from_bytes(b[21:25], "little")
        return ((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1)
    assert kind == b"VP8 "
    return (int.from_bytes(b[26:28], "little") & 0x3FFF, int.from_bytes(b[28:30], "little") & 0x3FFF)


@pytest.fixture
def pictures(service, workdir):
    with zipfile.ZipFile(workdir / "content" / "pics.zip", "w") as z:
        z.writestr(zipfile.ZipInfo("album/"), b"")
        z.writestr("album/wide.png", png(600, 400))
        z.writestr("album/photo.jpg", (FIXTURES / "photo.jpg").read_bytes())
        z.writestr("album/notes.txt", "not a picture")
        # Formats libvips could read but that no album needs: never handed to it.
        z.writestr("album/drawing.svg", '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40">'
                   '<image href="wide.png" width="40" height="40"/></svg>')
        z.writestr("album/matrix.mat", "2 2\n1 2\n3 4\n")
        z.writestr("album/gray.pgm", b"P5 4 4 255\n" + bytes(16))
        # 50,000 x 50,000 pixels declared; the data is a little zlib of zeros.
        z.writestr("bomb.png", png(50000, 50000, idat=zlib.compress(b"\x00" * 1000000)))
    return "pics.zip"


def thumb(archive, file, **params):
    return request("/api/thumb?" + q(archive=archive, file=file, **params))


@pytest.mark.parametrize("file, size, want", [
    ("album/wide.png", None, (256, 171)),
    ("album/wide.png", "100", (100, 67)),
    ("album/wide.png", "1024", (600, 400)),  # never enlarged
    ("album/photo.jpg", "32", (32, 24)),
    ("album/photo.jpg", None, (256, 192)),
])
def test_thumbnail_fits_the_size_asked(pictures, file, size, want):
    r = thumb(pictures, file, **({"size": size} if size else {}))
    assert r.status == 200, r.body[:300]
    assert r.header("Content-Type") == "image/webp"
    assert r.header("Content-Security-Policy") == "sandbox" and r.header("X-Content-Type-Options") == "nosniff"
    assert webp_size(r.body) == want


def test_thumbnail_is_cached_and_revalidated(pictures, workdir):
    first = thumb(pictures, "album/photo.jpg", size="64")
    etag = first.header("ETag")
    assert etag and etag.startswith('"') and "max-age" in first.header("Cache-Control")
    again = thumb(pictures, "album/photo.jpg", size="64")
    assert again.body == first.body and again.header("ETag") == etag
    other = thumb(pictures, "album/photo.jpg", size="65")
    assert other.header("ETag") != etag
    r = request("/api/thumb?" + q(archive=pictures, file="album/photo.jpg", size="64"), headers={"If-None-Match": etag})
    assert r.status == 304 and r.body == b"" and r.header("ETag") == etag
    # The entry's copy is gone; the two thumbnails made are kept as temporary copies.
    kept = sorted(p.name.rsplit("-", 1)[0] for p in (workdir / "temp" / "temp_files").glob("*.tmp"))
    assert kept == ["thumb", "thumb"]


@pytest.mark.parametrize("file, size, status, en", [
    ("album/wide.png", "31", 400, "Invalid thumbnail size"),
    ("album/wide.png", "1025", 400, "Invalid thumbnail size"),
    ("album/wide.png", "12px", 400, "Invalid thumbnail size"),
    ("bomb.png", None, 413, "Picture has too many pixels for a thumbnail"),
    ("album/notes.txt", None, 415, "Not a picture that can have a thumbnail"),
    ("album/drawing.svg", None, 415, "Not a picture that can have a thumbnail"),
    ("album/matrix.mat", None, 415, "Not a picture that can have a thumbnail"),
    ("album/gray.pgm", None, 415, "Not a picture that can have a thumbnail"),
    ("album/", None, 400, "A folder has no thumbnail"),
    ("album/missing.png", None, 500, "Failed to make thumbnail"),
    ("../x.png", None, 400, "Invalid file path"),
])
def test_thumbnail_refusals(pictures, file, size, status, en):
    r = thumb(pictures, file, **({"size": size} if size else {}))
    assert r.status == status, r.body[:300]
    assert r.json()["enError"] == en and r.json()["error"]
    assert r.header("ETag") is None


def jpeg_size(b):
    """Width and height from a JPEG's frame header."""
    assert b[:2] == b"\xff\xd8", b[:16]
    i = 2
    while i < len(b):
        marker, length = b[i + 1], int.from_bytes(b[i + 2:i + 4], "big")
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            return (int.from_bytes(b[i + 7:i + 9], "big"), int.from_bytes(b[i + 5:i + 7], "big"))
        i += 2 + length
    raise AssertionError("no frame header")


def converted(png_bytes, kind):
    """The picture written as HEIC or TIFF by ImageMagick (libheif underneath)."""
    return subprocess.run(["convert", "png:-", kind + ":-"], input=png_bytes, capture_output=True, check=True).stdout


@pytest.fixture
def phone_pictures(service, workdir):
    with zipfile.ZipFile(workdir / "content" / "phone.zip", "w") as z:
        z.writestr(zipfile.ZipInfo("DCIM/"), b"")
        z.writestr("DCIM/IMG_0001.HEIC", converted(png(300, 200), "heic"))
        z.writestr("DCIM/scan.tiff", converted(png(120, 90), "tiff"))
        z.writestr("DCIM/notes.txt", "not a picture")
        z.writestr("bomb.png", png(50000, 50000, idat=zlib.compress(b"\x00" * 1000000)))
    return "phone.zip"


@pytest.mark.parametrize("file, want", [("DCIM/IMG_0001.HEIC", (300, 200)), ("DCIM/scan.tiff", (120, 90))])
def test_heic_and_tiff_are_served_whole_as_jpeg(phone_pictures, file, want):
    r = request("/api/picture?" + q(archive=phone_pictures, file=file))
    assert r.status == 200, r.body[:300]
    assert r.header("Content-Type") == "image/jpeg"
    assert r.header("Content-Security-Policy") == "sandbox" and r.header("X-Content-Type-Options") == "nosniff"
    assert jpeg_size(r.body) == want
    etag = r.header("ETag")
    again = request("/api/picture?" + q(archive=phone_pictures, file=file), headers={"If-None-Match": etag})
    assert again.status == 304
    # The thumbnail of the same entry is another picture, with another tag.
    small = thumb(phone_pictures, file, size="60")
    assert small.header("Content-Type") == "image/webp" and small.header("ETag") != etag
    assert max(webp_size(small.body)) == 60


@pytest.mark.parametrize("file, status, en", [
    ("bomb.png", 413, "Picture has too many pixels to convert"),
    ("DCIM/notes.txt", 415, "Not a picture that can be converted"),
    ("DCIM/", 400, "A folder is not a picture"),
    ("../x.heic", 400, "Invalid file path"),
])
def test_whole_picture_refusals(phone_pictures, file, status, en):
    r = request("/api/picture?" + q(archive=phone_pictures, file=file))
    assert r.status == status, r.body[:300]
    assert r.json()["enError"] == en
