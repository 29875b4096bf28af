"""Malformed, slow and idle clients get a clear answer and never stall the service."""
import resource
import socket
import time

from conftest import q, request


def raw(data: bytes, timeout=30, read=True):
    s = socket.create_connection(("127.0.0.1", 8888), timeout=timeout)
    try:
        s.sendall(data)
        if not read:
            return s
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk
    finally:
        if read:
            s.close()


def test_bad_requests_get_clear_answers(service):
    assert raw(b"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 400")
    assert raw(b"NONSENSE\r\n\r\n").startswith(b"HTTP/1.1 400")
    # a NUL would cut the path short on disk (app.css served as .html): refused
    assert raw(b"GET /assets/app.css%00.html HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 400")
    big = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n"
    assert raw(big).startswith(b"HTTP/1.1 431")
    # an unknown method is a request like any other: the not-found handler answers
    assert raw(b"BREW /api/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").startswith(b"HTTP/1.1 404")
    assert request("/api/ping").status == 200


def test_keep_alive_and_pipelining(service):
    out = raw(b"GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\nGET /api/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert out.count(b"Cratelens Server is Ready.") == 2


def test_head_request_has_no_body(service):
    out = raw(b"HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, _, body = out.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200") and body == b""


def test_idle_and_slow_clients_do_not_starve_others(service):
    idle = [socket.create_connection(("127.0.0.1", 8888)) for _ in range(200)]
    slow = raw(b"GET /api/ping HTTP/1.1\r\nHo", read=False)
    try:
        start = time.monotonic()
        assert request("/api/ping").status == 200
        assert time.monotonic() - start < 5
        # the slow client's head never completes: it is told 408 at the deadline
        slow.settimeout(30)
        data = slow.recv(4096)
        assert data.startswith(b"HTTP/1.1 408")
    finally:
        slow.close()
        for s in idle:
            s.close()


def test_client_disconnecting_mid_reply_leaves_service_running(service, workdir):
    (workdir / "content" / "static" / "big.bin").write_bytes(b"x" * (32 << 20))
    s = socket.create_connection(("127.0.0.1", 8888))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    s.recv(1000)
    s.close()
    assert request("/api/ping").status == 200


def test_descriptor_limit_is_raised_to_the_hard_limit(unstarted_service):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, hard), hard))
    try:
        unstarted_service.start()  # inherits the low soft limit
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    limits = open(f"/proc/{unstarted_service.proc.pid}/limits").read()
    line = next(l for l in limits.splitlines() if l.startswith("Max open files"))
    assert line.split()[3:5] == [str(hard), str(hard)]


def test_decoded_line_breaks_cannot_forge_log_lines(service):
    forged = "2020/01/01 00:00:00 forged"
    request("/api/open?" + q(file="a.zip\n" + forged))
    request("/nowhere%0a[HTTP]%20forged")
    deadline = time.time() + 5
    while time.time() < deadline and "nowhere\\n[HTTP] forged" not in service.request_log():
        time.sleep(0.05)
    assert "nowhere\\n[HTTP] forged" in service.request_log()
    assert not any(l.startswith("[HTTP] forged") for l in service.request_log().splitlines())
    assert "收到网盘调用： a.zip\\n" + forged in service.log()
    assert not any(l.startswith(forged) for l in service.log().splitlines())
