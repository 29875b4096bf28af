"""Hostile archives end to end: every archive in tests/fixtures/hostile is listed,
previewed (whole, and as the range bytes=0-0) and extracted. Each request ends
with a clear error or a bounded result, writes nothing outside the archive's
folder, and the service answers a ping afterwards. How fast each one is
answered is measured by bench/hostile_bench.sh."""
import http.client
import os
import shutil
import signal
from dataclasses import dataclass, field

import pytest

from conftest import FIXTURES, PORT, q, request

HOSTILE = FIXTURES / "hostile"
# Far above the time any of these may take; a request that has not ended by
# then is a hang.
TIMEOUT = 10
# A preview that streams is read this far, then the client goes away.
READ_AT_MOST = 1 << 20

PENDING = {}


@dataclass
class Case:
    archive: str
    entry: str
    # Expected status per action (one value or a tuple of the sound ones):
    # list, preview, range, extract (with overwrite=true).
    list: int | tuple = 200
    preview: int | tuple = 200
    range: int | tuple = 206
    extract: int | tuple = 500
    # The preview's data fails part way: the reply ends cut, after at most
    # this many bytes (the size the entry declared).
    preview_cut_at: int | None = None
    # Actions whose sound outcome waits for work in progress: action -> PENDING key.
    pending: dict = field(default_factory=dict)



CASES = [
    # Damaged headers: a clear error, or a listing of what could be read.
    Case("rar4-header-walk-loop.rar", "a.txt", list=(200, 500), preview=500, range=500),
    Case("rar4-lsar-spins-stderr-flood.rar", "a.txt", list=(200, 500), preview=500, range=500),
    Case("rar5-header-walk-loop.rar", "a.txt", list=(200, 500), preview=500, range=500),
    # Coders that ask for 2 and 4 GiB dictionaries: decoded within the memory
    # limit or refused, never allocated.
    # (a text entry is previewed whole, whatever the range)
    Case("7z-lzma-dict-2g.7z", "a.txt", list=(200, 500), preview=(200, 500), range=(200, 500), extract=(200, 500)),
    Case("7z-lzma-dict-4g.7z", "sub/b.bin", list=(200, 500), preview=(200, 500), range=(206, 500),
         extract=(200, 500)),
    # Entries that declare 1000 bytes and inflate to far more: cut at the
    # declared size with an error.
    Case("lying-10k.zip", "zeros.bin", range=206, preview_cut_at=1000),
    Case("lying-5g.zip", "zeros.bin", range=206, preview_cut_at=1000),
    # 4 GiB of real zeros: the range needs one byte of it; extraction writes it.
    Case("honest-4g.zip", "zeros.bin", extract=200),
    Case("zeros-5g.bin.gz", "zeros-5g.bin"),
    # The header declares 1 TB that the stream does not hold.
    Case("declared-1t.tar.gz", "huge.bin", list=500, preview_cut_at=1 << 20, range=206),
    # 1 TB of hole: a range needs one byte of it, extraction passes over the
    # holes (they are never read as zeros) and leaves them as holes.
    Case("sparse-1t.tar.gz", "zeros.bin", extract=200),
    # Names that clean to the archive's own folder or the one above it: never
    # extracted. Reading such an entry harms nothing, so a preview may serve
    # it or refuse the name.
    Case("dot-entry.zip", ".", preview=(200, 400), range=(206, 400), extract=400),
    Case("dot-entry.zip", "sub/.", preview=(200, 400), range=(206, 400), extract=400),
    Case("dotdot-entry.zip", "x/..", preview=(200, 400), range=(206, 400), extract=400),
    Case("dotdot-entry.zip", "a/../", preview=(200, 400), range=(206, 400), extract=400),
]


def test_every_hostile_archive_has_a_case():
    archives = {p.name for p in HOSTILE.iterdir() if p.suffix in (".zip", ".gz", ".rar", ".7z")}
    assert archives == {c.archive for c in CASES}


def stream(path, headers=None):
    """Status, headers and at most READ_AT_MOST bytes of the body; whether the
    body ended before its declared end (the service cut it)."""
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=TIMEOUT)
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        body, cut = b"", False
        try:
            while len(body) < READ_AT_MOST:
                chunk = r.read1(READ_AT_MOST - len(body))
                if not chunk:
                    break
                body += chunk
        except http.client.IncompleteRead as e:
            body, cut = body + e.partial, True
        return r.status, dict(r.getheaders()), body, cut
    finally:
        conn.close()


def left_over(workdir, archive):
    """Files the requests left beside the archive or in the working directory."""
    expected = {"content", "service.stdout", "service.stderr", "temp", "error_store"}
    content = {p.name for p in (workdir / "content").iterdir()} - {"static", archive}
    return sorted(content | ({p.name for p in workdir.iterdir()} - expected))


def stop_children(workdir):
    """Ends any helper process (unar) still running in this test's folder: a
    safety net, since the service's children die with it."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            if os.readlink(f"/proc/{pid}/cwd") == str(workdir):
                os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass


def params():
    for case in CASES:
        for action in ("list", "preview", "range", "extract"):
            marks = []
            pending = case.pending.get(action)
            if pending:
                marks.append(pytest.mark.xfail(reason=PENDING[pending], strict=False))
            yield pytest.param(case, action, id=f"{case.archive}:{case.entry}:{action}", marks=marks)


def expect(status, sound):
    return status in sound if isinstance(sound, tuple) else status == sound


@pytest.mark.parametrize("case,action", params())
def test_hostile_archive(service, workdir, case, action):
    shutil.copyfile(HOSTILE / case.archive, workdir / "content" / case.archive)
    entry = q(archive=case.archive, file=case.entry)
    try:
        if action == "list":
            r = request("/api/list?" + q(file=case.archive), timeout=TIMEOUT)
            assert expect(r.status, case.list), r.body[:300]
        elif action == "extract":
            r = request(f"/api/extract?{entry}&action=extract&overwrite=true", timeout=TIMEOUT)
            assert expect(r.status, case.extract), r.body[:300]
        else:
            headers = {"Range": "bytes=0-0"} if action == "range" else {}
            status, reply_headers, body, cut = stream(f"/api/extract?{entry}&action=preview", headers)
            expected = case.range if action == "range" else case.preview
            assert expect(status, expected), body[:300]
            if status == 206:
                assert len(body) == 1 and reply_headers.get("Content-Range", "").startswith("bytes 0-0/")
            if case.preview_cut_at is not None and action == "preview":
                # The reply ends cut, so the client knows the entry is not whole.
                assert len(body) <= case.preview_cut_at and cut
        assert request("/api/ping", timeout=TIMEOUT).status == 200
        if action == "extract" and r.status == 200:
            name = case.entry.rsplit("/", 1)[-1]
            assert left_over(workdir, case.archive) == [name]
            if case.archive.startswith("sparse"):
                # Holes cost no disk.
                st = os.stat(workdir / "content" / name)
                assert st.st_size == 1 << 40 and st.st_blocks * 512 < 1 << 20
        else:
            assert left_over(workdir, case.archive) == []
    finally:
        stop_children(workdir)
        # Extracted giants go at once rather than with pytest's kept temporary folders.
        for p in (workdir / "content").iterdir():
            if p.name not in ("static", case.archive):
                p.unlink() if not p.is_dir() else shutil.rmtree(p)
