"""Range previews copy no more than the range needs, and stop when the client goes."""
import shutil
import socket
import time
import zipfile

from conftest import FIXTURES, q, request

ZEROS = 100 * 1024 * 1024


def zeros_zip(workdir):
    with zipfile.ZipFile(workdir / "content" / "z.zip", "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("zeros.bin", "w", force_zip64=True) as f:
            chunk = bytes(1 << 20)
            for _ in range(ZEROS >> 20):
                f.write(chunk)
        z.writestr("tail.mp4", bytes(range(256)) * 40)


def url(entry):
    return "/api/extract?" + q(archive="z.zip", file=entry, action="preview")


def copies(workdir, wait=10):
    """The copies left once the requests have ended (a copy goes just after its reply)."""
    temp = workdir / "temp" / "temp_files"
    deadline = time.time() + wait
    while list(temp.glob("*.tmp")) and time.time() < deadline:
        time.sleep(0.05)
    return list(temp.glob("*.tmp"))


def logged(service, text, wait=10):
    """The copy is logged as it ends, which may come just after the reply."""
    deadline = time.time() + wait
    while text not in service.log() and time.time() < deadline:
        time.sleep(0.05)
    return text in service.log()


def test_a_range_copies_only_up_to_its_end(service, workdir):
    zeros_zip(workdir)
    r = request(url("zeros.bin"), {"Range": "bytes=0-0"})
    assert (r.status, r.body, r.header("Content-Range")) == (206, b"\0", f"bytes 0-0/{ZEROS}")
    assert logged(service, "(大小: 1 bytes)")

    # Unsatisfiable with the size known from the header: answered without a copy.
    before = service.log().count("创建临时文件")
    for header in (f"bytes={ZEROS}-", "bytes=-0"):
        r = request(url("zeros.bin"), {"Range": header})
        assert (r.status, r.header("Content-Range")) == (416, f"bytes */{ZEROS}"), header
    assert service.log().count("创建临时文件") == before

    # A suffix is the entry's last bytes.
    tail = bytes(range(256)) * 40
    r = request(url("tail.mp4"), {"Range": "bytes=-300"})
    assert (r.status, r.body, r.header("Content-Range")) == (206, tail[-300:], "bytes 9940-10239/10240")
    assert copies(workdir) == []


def test_the_copy_stops_when_the_client_goes_away(service, workdir):
    zeros_zip(workdir)
    s = socket.create_connection(("127.0.0.1", 8888))
    s.sendall(f"GET {url('zeros.bin')} HTTP/1.1\r\nHost: x\r\nRange: bytes=0-\r\n\r\n".encode())
    got = b""
    while len(got) < 64 * 1024:
        got += s.recv(65536)
    assert got.startswith(b"HTTP/1.1 206")
    # Closing with unread data resets the connection; the next send fails.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
    s.close()
    assert copies(workdir, wait=20) == []
    assert f"(大小: {ZEROS} bytes)" not in service.log()
    assert request("/api/ping").status == 200


def test_a_long_copy_stops_when_the_client_leaves_before_any_byte(service, workdir):
    # The last byte of 4 GiB of zeros: nothing can be sent until the copy has
    # inflated it all, so only watching the connection tells that the client left.
    shutil.copyfile(FIXTURES / "hostile" / "honest-4g.zip", workdir / "content" / "z.zip")
    size = 4 << 30
    s = socket.create_connection(("127.0.0.1", 8888))
    s.sendall(f"GET {url('zeros.bin')} HTTP/1.1\r\nHost: x\r\nRange: bytes={size - 1}-\r\n\r\n".encode())
    temp = workdir / "temp" / "temp_files"
    deadline = time.time() + 10
    while not list(temp.glob("preview-range-*.tmp")) and time.time() < deadline:
        time.sleep(0.01)
    assert list(temp.glob("preview-range-*.tmp"))
    s.close()
    assert logged(service, "the client went away", wait=30)
    assert copies(workdir) == []
    assert "(大小: 1 bytes)" not in service.log()
    assert request("/api/ping").status == 200
