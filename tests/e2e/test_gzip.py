"""Gzip and tar.gz archives: listing, preview and extraction through the API."""
import gzip
import io
import os
import random
import shutil
import subprocess
import tarfile
import time
import zlib

import pytest

from conftest import FIXTURES, q, request

MTIME = 1700000000  # 2023-11-14 22:13:20 UTC


def local(ts):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(ts))


def gz_member(data, name=None, mtime=MTIME):
    """One gzip member, with FNAME set to `name` (bytes) when given."""
    flags = 0x08 if name is not None else 0
    head = b"\x1f\x8b\x08" + bytes([flags]) + mtime.to_bytes(4, "little") + b"\x00\x03"
    if name is not None:
        head += name + b"\x00"
    co = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = co.compress(data) + co.flush()
    return head + body + zlib.crc32(data).to_bytes(4, "little") + (len(data) & 0xffffffff).to_bytes(4, "little")


def put(workdir, rel, data):
    p = workdir / "content" / rel
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(data)
    return p


def listing(rel):
    r = request("/api/list?" + q(file=rel))
    assert r.status == 200, r.body
    return r.json()["files"]


def extract(archive, entry, action="preview", headers=None, overwrite=None):
    params = dict(archive=archive, file=entry, action=action)
    if overwrite is not None:
        params["overwrite"] = overwrite
    return request("/api/extract?" + q(**params), headers=headers)


# --- plain gzip -------------------------------------------------------------

@pytest.mark.parametrize("rel,member,entry", [
    ("r.gz", gz_member(b"a,b\n", b"report.csv"), ("report.csv", local(MTIME))),
    ("logs/app.log.gz", gz_member(b"x", None), ("app.log.gz", local(MTIME))),
    ("z.gz", gz_member(b"x", b"", mtime=0), ("z.gz", "0001-01-01 00:00:00")),
    ("l.GZ", gz_member(b"x", "café.txt".encode("latin-1")), ("café.txt", local(MTIME))),
])
def test_gzip_lists_one_entry(service, workdir, rel, member, entry):
    put(workdir, rel, member)
    name, mod = entry
    assert listing(rel) == [{"name": name, "path": name, "size": -1, "isDir": False, "modTime": mod}]


def test_gzip_refuses_extract_before_opening(service, workdir):
    r = extract("missing.gz", "a.txt", action="extract")
    assert r.status == 500
    assert r.json()["details"].endswith("错误: GZIP 文件不支持解压操作")


def test_gzip_previews_every_member_with_type_from_the_entry_name(service, workdir):
    first = os.urandom(300000)
    put(workdir, "two.gz", gz_member(first, b"a") + gz_member(b"second member\n", b"b"))
    r = extract("two.gz", "any/name.png")
    assert r.status == 200
    assert r.body == first + b"second member\n"
    assert r.header("Content-Type") == "image/png"
    assert r.header("Content-Disposition") == 'inline; filename="name.png"'


def test_gzip_text_entry_is_not_cut(service, workdir):
    text = b"line of text\n" * 20000  # well past the text preview's limit
    put(workdir, "big.txt.gz", gzip.compress(text))
    r = extract("big.txt.gz", "big.txt")
    assert r.status == 200 and r.body == text


def test_gzip_range_preview(service, workdir):
    data = bytes(range(256)) * 1000
    put(workdir, "v.gz", gzip.compress(data))
    r = extract("v.gz", "v.bin", headers={"Range": "bytes=1000-1999"})
    assert r.status == 206
    assert r.body == data[1000:2000]
    assert r.header("Content-Range") == "bytes 1000-1999/256000"
    # The size is only known at the end: the entry is read whole, but only the
    # bytes the range can cover are written to the copy (logged just after the reply).
    assert settled_copy_sizes(service, 1) == [1000]
    for header, status, body, content_range in [
        ("bytes=-10", 206, data[-10:], "bytes 255990-255999/256000"),
        ("bytes=255000-999999", 206, data[255000:], "bytes 255000-255999/256000"),
        ("bytes=256000-", 416, b"", "bytes */256000"),
        ("bytes=-0", 416, b"", "bytes */256000"),
        ("bytes=x", 200, data, None),
    ]:
        r = extract("v.gz", "v.bin", headers={"Range": header})
        assert (r.status, r.body, r.header("Content-Range")) == (status, body, content_range), header
    deadline = time.time() + 10  # each copy goes just after its reply
    while list((workdir / "temp" / "temp_files").glob("*.tmp")) and time.time() < deadline:
        time.sleep(0.05)
    assert not list((workdir / "temp" / "temp_files").glob("*.tmp"))


def copy_sizes(service):
    """The sizes of the temporary copies logged so far, in order."""
    return [int(line.split("(大小: ")[1].split(" ")[0]) for line in service.log().splitlines() if "(大小: " in line]


def settled_copy_sizes(service, count, wait=10):
    """The copies' sizes once `count` of them are logged (each is logged just after its reply)."""
    deadline = time.time() + wait
    while len(copy_sizes(service)) < count and time.time() < deadline:
        time.sleep(0.05)
    return copy_sizes(service)


def test_gzip_ranges_copy_only_the_range_and_remember_the_size(service, workdir):
    # Some 40 MB of text: resume points lie about 12 MB apart.
    pool = word_pool(3)
    rng = random.Random(3)
    data = b"".join(pool[o:o + (1 << 20)] for o in (rng.randrange(0, len(pool) - (1 << 20)) for _ in range(40)))
    path = put(workdir, "big.gz", gzip.compress(data, 1))
    size = len(data)

    # The first range reads the file to its end to learn its size, copying
    # only the range: the last 100 bytes, not the whole entry.
    r = extract("big.gz", "big.bin", headers={"Range": "bytes=-100"})
    assert (r.status, r.body, r.header("Content-Range")) == (206, data[-100:], f"bytes {size - 100}-{size - 1}/{size}")
    assert r.header("Content-Length") == "100"
    assert settled_copy_sizes(service, 1) == [100]

    # The size is remembered with the file's resume points: every later range
    # copies only itself, and an unsatisfiable one is answered without a copy.
    for header, body, content_range in [
        ("bytes=0-99", data[:100], f"bytes 0-99/{size}"),
        ("bytes=30000000-30000099", data[30000000:30000100], f"bytes 30000000-30000099/{size}"),
        (f"bytes={size - 5}-", data[-5:], f"bytes {size - 5}-{size - 1}/{size}"),
    ]:
        r = extract("big.gz", "big.bin", headers={"Range": header})
        assert (r.status, r.body, r.header("Content-Range")) == (206, body, content_range), header
    r = extract("big.gz", "big.bin", headers={"Range": f"bytes={size}-"})
    assert (r.status, r.header("Content-Range")) == (416, f"bytes */{size}")
    assert settled_copy_sizes(service, 4) == [100, 100, 100, 5]

    # Rewritten in place with its times set back: the old size is never used.
    before = path.stat()
    new = data[: size // 2] + b"the new end"
    with open(path, "r+b") as f:
        f.write(gzip.compress(new, 1))
        f.truncate()
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    r = extract("big.gz", "big.bin", headers={"Range": "bytes=-11"})
    assert (r.status, r.body, r.header("Content-Range")) == (206, b"the new end", f"bytes {len(new) - 11}-{len(new) - 1}/{len(new)}")
    r = extract("big.gz", "big.bin", headers={"Range": f"bytes={len(new)}-"})
    assert (r.status, r.header("Content-Range")) == (416, f"bytes */{len(new)}")
    assert settled_copy_sizes(service, 5) == [100, 100, 100, 5, 11]
    deadline = time.time() + 10  # each copy goes just after its reply
    while list((workdir / "temp" / "temp_files").glob("*.tmp")) and time.time() < deadline:
        time.sleep(0.05)
    assert not list((workdir / "temp" / "temp_files").glob("*.tmp"))


@pytest.mark.parametrize("damage", ["truncated", "crc", "garbage-only"])
def test_damaged_gzip_preview_never_succeeds(service, workdir, damage):
    good = gz_member(os.urandom(1000), b"d.bin")
    data = {"truncated": good[:-20], "crc": good[:-8] + b"\0\0\0\0" + good[-4:], "garbage-only": b"not gzip"}[damage]
    put(workdir, "d.gz", data)
    try:
        r = extract("d.gz", "d.bin")
    except Exception:  # the reply began and was cut off
        return
    assert r.status == 500
    assert "gzip" in r.json()["details"] or "inflate" in r.json()["details"]


def test_not_gzip_cannot_be_listed(service, workdir):
    put(workdir, "e.gz", b"")
    put(workdir, "t.tgz", b"PK\x03\x04 definitely not gzip")
    for rel in ("e.gz", "t.tgz"):
        r = request("/api/list?" + q(file=rel))
        assert r.status == 500
        assert "gzip" in r.json()["details"]


def test_symlinked_archive_is_refused(service, workdir):
    target = put(workdir, "real.tar.gz", gzip.compress(b"\0" * 1024))
    (workdir / "content" / "a.tar.gz").symlink_to(target)
    r = request("/api/list?" + q(file="a.tar.gz"))
    assert r.status == 500
    assert "符号链接不允许: content/a.tar.gz" in r.json()["details"]


def test_opening_rules_and_development_fallback(service, workdir):
    (workdir / "content" / "b.gz").mkdir(parents=True)
    (workdir / "a.tgz").write_bytes(make_tar(tarfile.GNU_FORMAT, [({"name": "in-cwd.txt"}, b"cwd")]))
    (workdir / "a.gz").write_bytes(gz_member(b"x", b"from-cwd"))
    put(workdir, "x/real.gz", gz_member(b"x", b"real"))
    (workdir / "content" / "x" / "a.gz").symlink_to(workdir / "content" / "x" / "real.gz")

    def details(rel):
        r = request("/api/list?" + q(file=rel))
        assert r.status == 500, r.body
        return r.json()["details"]

    assert details("b.gz").endswith("错误: 不是普通文件: content/b.gz")
    # Missing under the archives root: the bare name in the working directory.
    assert [e["name"] for e in listing("x/a.tgz")] == ["in-cwd.txt"]
    # Missing there too: the error names the absolute path in the working directory.
    assert details("x/none.tgz").endswith(f"错误: lstat {workdir / 'none.tgz'}: No such file or directory")
    # A refusal is not a not-found error: no second look, although a.gz is in the working directory.
    assert details("x/a.gz").endswith("错误: 符号链接不允许: content/x/a.gz")


# --- tar.gz -----------------------------------------------------------------

def make_tar(fmt, members):
    """members: list of (TarInfo fields dict, data or None)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as tf:
        for fields, data in members:
            ti = tarfile.TarInfo(fields.pop("name"))
            for k, v in fields.items():
                setattr(ti, k, v)
            if data is not None:
                ti.size = len(data)
            tf.addfile(ti, io.BytesIO(data) if data is not None else None)
    return gzip.compress(buf.getvalue())


LONG = "deep/" * 30 + "file-with-a-long-name.txt"  # past ustar's 100+155 split


@pytest.mark.parametrize("fmt", [tarfile.USTAR_FORMAT, tarfile.GNU_FORMAT, tarfile.PAX_FORMAT])
def test_tarfile_formats_list(service, workdir, fmt):
    members = [
        ({"name": "docs/", "type": tarfile.DIRTYPE, "mtime": MTIME}, None),
        ({"name": "docs/readme.md", "mtime": MTIME + 5, "mode": 0o600}, b"# hi\n"),
        ({"name": "link", "type": tarfile.SYMTYPE, "linkname": "docs/readme.md", "mtime": MTIME}, None),
        ({"name": "prefix/" * 20 + "split.bin", "mtime": MTIME}, b"\x00\x01"),
    ]
    if fmt != tarfile.USTAR_FORMAT:
        members.append(({"name": LONG, "mtime": MTIME}, b"long"))
        members.append(({"name": "ünïcode/名字.txt", "mtime": MTIME}, b"u"))
    put(workdir, "a.tar.gz", make_tar(fmt, [(dict(f), d) for f, d in members]))
    got = listing("a.tar.gz")
    names = [e["name"] for e in got]
    assert names[0] == "docs/" and got[0]["isDir"] is True
    files = {e["name"]: e for e in got}
    assert files["docs/readme.md"] == {"name": "docs/readme.md", "path": "docs/readme.md", "size": 5,
                                       "isDir": False, "modTime": local(MTIME + 5)}
    assert files["link"]["size"] == 0 and files["link"]["isDir"] is False
    assert files["prefix/" * 20 + "split.bin"]["size"] == 2
    if fmt != tarfile.USTAR_FORMAT:
        assert files[LONG]["size"] == 4
        assert files["ünïcode/名字.txt"]["size"] == 1
    assert len(got) == len(members)


def test_pax_records_override_header_fields(service, workdir):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tf:
        ti = tarfile.TarInfo("short")
        ti.size = 3
        ti.pax_headers = {"path": "real/name.txt", "mtime": "1700000123.75"}
        tf.addfile(ti, io.BytesIO(b"abc"))
    put(workdir, "p.tgz", gzip.compress(buf.getvalue()))
    assert listing("p.tgz") == [{"name": "real/name.txt", "path": "real/name.txt", "size": 3, "isDir": False,
                                 "modTime": local(1700000123)}]
    assert extract("p.tgz", "real/name.txt").body == b"abc"


def test_extreme_times_list_without_fault(service, workdir):
    put(workdir, "t.tgz", make_tar(tarfile.GNU_FORMAT, [({"name": "future", "mtime": 2**62}, b"f"),
                                                        ({"name": "past", "mtime": -2**62}, b"p")]))
    files = {e["name"]: e for e in listing("t.tgz")}
    assert files["future"]["modTime"][:4] in ("9999", "1000")  # the last second of year 9999, local zone
    assert files["past"]["modTime"][:4] in ("0000", "0001")


def test_empty_tar_lists_null(service, workdir):
    put(workdir, "e.tgz", gzip.compress(b"\0" * 10240))
    r = request("/api/list?" + q(file="e.tgz"))
    assert r.status == 200 and r.body == b'{"files":null}'


def git_archive(workdir):
    repo = workdir / "repo"
    repo.mkdir()
    (repo / "src").mkdir()
    (repo / "src" / "main.c").write_text("int main(void) { return 0; }\n")
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@x", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@x", GIT_AUTHOR_DATE="@1700000000 +0000",
               GIT_COMMITTER_DATE="@1700000000 +0000", HOME=str(workdir))
    for cmd in (["git", "init", "-q"], ["git", "add", "."], ["git", "commit", "-qm", "x"]):
        subprocess.run(cmd, cwd=repo, env=env, check=True)
    out = workdir / "content" / "g.tar.gz"
    subprocess.run(["git", "archive", "--format=tar.gz", "-o", str(out), "HEAD"], cwd=repo, env=env, check=True)


def test_git_archive_global_header_is_its_own_entry(service, workdir):
    git_archive(workdir)
    got = listing("g.tar.gz")
    assert {"name": "pax_global_header", "path": "pax_global_header", "size": 0, "isDir": False,
            "modTime": "0001-01-01 00:00:00"} in got
    files = {e["name"]: e for e in got}
    assert files["src/"]["isDir"] is True
    assert files["src/main.c"]["modTime"] == local(1700000000)
    assert extract("g.tar.gz", "src/main.c").body == b"int main(void) { return 0; }\n"
    r = extract("g.tar.gz", "pax_global_header")
    assert r.status == 200 and r.body == b""


def test_gnu_tar_sparse_and_long_names(service, workdir):
    src = workdir / "src"
    (src / ("n" * 150)).mkdir(parents=True)
    (src / ("n" * 150) / "f.txt").write_text("inside\n")
    with open(src / "sparse.img", "wb") as f:
        f.seek(5 * 1024 * 1024)
        f.write(b"end")
    for fmt, rel, version in (("gnu", "gnu.tgz", []), ("posix", "posix.tgz", []),
                              ("posix", "pax00.tgz", ["--sparse-version=0.0"]),
                              ("posix", "pax01.tgz", ["--sparse-version=0.1"])):
        subprocess.run(["tar", "--format=" + fmt, "--sparse", *version, "-czf", str(workdir / "content" / rel), "-C",
                        str(src), "."], check=True)
        files = {e["name"]: e for e in listing(rel)}
        assert files["./sparse.img"]["size"] == 5 * 1024 * 1024 + 3, fmt
        assert extract(rel, "./sparse.img").body == b"\0" * (5 * 1024 * 1024) + b"end", fmt
        assert files["./" + "n" * 150 + "/f.txt"]["size"] == 7
        assert extract(rel, "./" + "n" * 150 + "/f.txt").body == b"inside\n"


def test_tar_preview_and_extract(service, workdir):
    text = b"0123456789abcdef" * 10000  # 160000 bytes, past the text preview's limit
    binary = os.urandom(200000)
    put(workdir, "x/a.tar.gz", make_tar(tarfile.GNU_FORMAT, [
        ({"name": "src/util.c", "mode": 0o777}, b"int x;\n"),
        ({"name": "big.txt"}, text),
        ({"name": "blob.bin"}, binary),
        ({"name": "src/util.c"}, b"second copy\n"),
    ]))
    r = extract("x/a.tar.gz", "big.txt")
    assert r.status == 200 and r.body == text[:102400]
    r = extract("x/a.tar.gz", "blob.bin")
    assert r.status == 200 and r.body == binary and r.header("Content-Type") == "application/octet-stream"
    r = extract("x/a.tar.gz", "blob.bin", headers={"Range": "bytes=-10"})
    assert r.status == 206 and r.body == binary[-10:]
    assert r.header("Content-Range") == "bytes 199990-199999/200000"
    r = extract("x/a.tar.gz", "src/util.c", action="extract")
    assert r.status == 200, r.body
    out = workdir / "content" / "x" / "util.c"
    assert out.read_bytes() == b"int x;\n"  # the first entry of that name wins
    assert out.stat().st_mode & 0o777 == 0o644  # the stored mode is not used
    r = extract("x/a.tar.gz", "src/util.c", action="extract")
    assert r.status == 409 and r.json()["overwrite"] is True
    r = extract("x/a.tar.gz", "src/util.c", action="extract", overwrite="true")
    assert r.status == 200
    r = extract("x/a.tar.gz", "nope.txt")
    assert r.status == 500 and r.json()["details"].endswith("错误: http: no such file")


def test_truncated_tar_gz_lists_nothing(service, workdir):
    data = make_tar(tarfile.GNU_FORMAT, [({"name": f"f{i}"}, os.urandom(5000)) for i in range(20)])
    put(workdir, "cut.tgz", data[: len(data) // 2])
    r = request("/api/list?" + q(file="cut.tgz"))
    assert r.status == 500
    assert "files" not in r.json()
    assert "EOF" in r.json()["details"]


@pytest.mark.parametrize("tar_bytes", [
    # a header whose checksum does not match
    b"x" * 512 + b"\0" * 1024,
    # an extended header far too large to hold (its size in base-256)
    None,
])
def test_corrupt_tar_is_an_error(service, workdir, tar_bytes):
    if tar_bytes is None:
        ti = tarfile.TarInfo("pax")
        ti.type = tarfile.XHDTYPE
        ti.size = 1 << 40
        tar_bytes = ti.tobuf(tarfile.GNU_FORMAT) + b"99999999999 path=x\n"
    put(workdir, "c.tgz", gzip.compress(tar_bytes))
    r = request("/api/list?" + q(file="c.tgz"))
    assert r.status == 500
    assert "tar:" in r.json()["details"]


# --- reading an entry from where the listing left resume points ------------------

def word_pool(seed, size=1 << 21):
    rng = random.Random(seed)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(3000)]
    return " ".join(rng.choice(words) for _ in range(size // 6)).encode()[:size]


def big_entries(seed, count=48, each=600_000):
    """About 29 MB of text-like entries (resume points lie some 8 MB apart), a
    name that needs a PAX header near the end, and a name that occurs twice."""
    rng = random.Random(seed)
    pool = word_pool(seed)
    entries = []
    for i in range(count):
        start = rng.randrange(0, len(pool) - each)
        entries.append((f"d{i % 5}/f{i:03d}.bin", pool[start:start + each]))
    entries.insert(3, ("dup.bin", b"first copy\n"))
    entries.insert(count - 2, ("long/" + "n" * 120 + ".bin", pool[:70000]))
    entries.append(("dup.bin", b"second copy\n"))
    return entries


def tar_of(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tf:
        for name, data in entries:
            ti = tarfile.TarInfo(name)
            ti.size, ti.mtime = len(data), MTIME
            tf.addfile(ti, io.BytesIO(data))
    return buf.getvalue()


def gzip_as(kind, data, level=6):
    def member(chunk, flush_every=0):
        co = zlib.compressobj(level, zlib.DEFLATED, 31)
        step = flush_every or max(len(chunk), 1)
        parts = []
        for i in range(0, len(chunk), step):
            parts.append(co.compress(chunk[i:i + step]))
            if flush_every:
                parts.append(co.flush(zlib.Z_SYNC_FLUSH))
        return b"".join(parts) + co.flush()
    if kind == "gzip":
        return member(data)
    if kind == "pigz-like":  # one member, flushed to a byte boundary every 128 KiB
        return member(data, 131072)
    if kind == "bgzip-like":  # a member per 64 KiB of input, and the empty closing member
        return b"".join(member(data[i:i + 65280]) for i in range(0, len(data), 65280)) + member(b"")
    raise ValueError(kind)


def index_lines(service):
    return [line for line in service.log().splitlines() if "gzip 索引" in line]


@pytest.mark.parametrize("kind", ["gzip", "pigz-like", "bgzip-like"])
def test_entries_read_after_listing_are_exactly_as_from_the_start(service, workdir, kind):
    entries = big_entries(1)
    put(workdir, "big.tar.gz", gzip_as(kind, tar_of(entries)))
    assert [e["name"] for e in listing("big.tar.gz")].count("dup.bin") == 2
    assert len(index_lines(service)) == 1  # the listing left an index

    for name, data in [entries[0], entries[20], entries[-3], entries[-2]]:
        r = extract("big.tar.gz", name)
        assert r.status == 200 and r.body == data, name
    assert extract("big.tar.gz", "dup.bin").body == b"first copy\n"  # the first of that name wins
    r = extract("big.tar.gz", "nope.bin")
    assert r.status == 500 and r.json()["details"].endswith("错误: http: no such file")
    name, data = entries[-4]
    r = extract("big.tar.gz", name, headers={"Range": "bytes=1000-1999"})
    assert r.status == 206 and r.body == data[1000:2000]
    r = extract("big.tar.gz", name, action="extract")
    assert r.status == 200, r.body
    assert (workdir / "content" / name.split("/")[-1]).read_bytes() == data


@pytest.mark.parametrize("keep_mtime", [False, True])
def test_rewritten_archive_is_never_read_through_its_old_index(service, workdir, keep_mtime):
    # Stored (level 0) gzip data: two archives with entries of the same names and
    # sizes have the same length, so the rewrite keeps the file's size.
    old, new = big_entries(1), big_entries(2)
    old_bytes, new_bytes = gzip_as("gzip", tar_of(old), 0), gzip_as("gzip", tar_of(new), 0)
    assert len(old_bytes) == len(new_bytes)
    path = put(workdir, "re.tar.gz", old_bytes)
    listing("re.tar.gz")
    assert len(index_lines(service)) == 1
    before = path.stat()
    with open(path, "r+b") as f:  # in place: same inode, same size
        f.write(new_bytes)
    if keep_mtime:  # the modification time set back: only the status-change time tells
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        assert path.stat().st_mtime_ns == before.st_mtime_ns
    for name, data in [new[-3], new[25]]:
        r = extract("re.tar.gz", name)
        assert r.status == 200 and r.body == data, name


def test_hostile_tar_gz_fixtures_end_quickly(service, workdir):
    hostile = FIXTURES / "hostile"
    for name in ("declared-1t.tar.gz", "sparse-1t.tar.gz", "zeros-5g.bin.gz"):
        shutil.copy(hostile / name, workdir / "content" / name)
    started = time.monotonic()
    # An entry that declares 1 TB but holds a few bytes: the data ends early.
    r = request("/api/list?" + q(file="declared-1t.tar.gz"))
    assert r.status == 500 and r.json()["details"].endswith("错误: tar: unexpected EOF")
    r = extract("declared-1t.tar.gz", "huge.bin", action="extract")
    assert r.status == 500 and r.json()["details"].endswith("错误: tar: unexpected EOF")
    assert not (workdir / "content" / "huge.bin").exists() or (workdir / "content" / "huge.bin").stat().st_size < 1 << 20
    # A sparse terabyte lists at its real size without reading its holes.
    assert listing("sparse-1t.tar.gz")[0]["size"] == 1 << 40
    # Five gigabytes of zeros behind a 5 MB gzip: listing reads the header only.
    assert listing("zeros-5g.bin.gz")[0]["size"] == -1
    assert time.monotonic() - started < 10


# --- a listing checks the whole gzip stream ----------------------------------------

def test_tar_gz_listing_checks_every_member_to_the_end(service, workdir):
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w", format=tarfile.GNU_FORMAT) as tf:
        for name in ("a.txt", "b.txt"):
            ti = tarfile.TarInfo(name)
            ti.size = 6
            tf.addfile(ti, io.BytesIO(b"hello\n"))
    good = gz_member(tar.getvalue())
    # The CRC and the length are past the tar end marker: only a read to the end sees them.
    for damaged, error in ((good[:-8] + b"\0\0\0\0" + good[-4:], "gzip: invalid checksum"),
                           (good[:-4] + b"\0\0\0\0", "gzip: invalid length"),
                           (good + gz_member(b"x")[:-3], "gzip: unexpected EOF")):
        put(workdir, "d.tgz", damaged)
        r = request("/api/list?" + q(file="d.tgz"))
        assert r.status == 500 and r.json()["enError"] == "Failed to list archive files"
        assert r.json()["details"].endswith("错误: " + error)
    # A file padded with zeros past its last member lists as before.
    put(workdir, "p.tgz", good + b"\0" * 4096)
    assert [e["name"] for e in listing("p.tgz")] == ["a.txt", "b.txt"]
