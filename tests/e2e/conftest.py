"""Drives the real binary over HTTP on 127.0.0.1:8888.

Each test gets a fresh working directory holding content/static (a copy of the
repository's front-end) and whatever archives it puts under content/.
"""
import http.client
import os
import shutil
import signal
import subprocess
import time
import urllib.parse
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BIN = Path(os.environ.get("CRATELENS_BIN", REPO / "build" / "cratelens")).resolve()
FIXTURES = REPO / "tests" / "fixtures"
PORT = 8888


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        import json
        return json.loads(self.body)


def request(path, headers=None, method="GET", timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        body = r.read()
        return Reply(r.status, r.getheaders(), body)
    finally:
        conn.close()


def q(**params):
    return urllib.parse.urlencode(params)


class Service:
    def __init__(self, workdir: Path):
        self.workdir = workdir
        self.proc = None
        self.stdout_path = workdir / "service.stdout"
        self.stderr_path = workdir / "service.stderr"

    def start(self, *args, wait=True):
        self.stdout = open(self.stdout_path, "ab")
        self.stderr = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen([str(BIN), *args], cwd=self.workdir, stdout=self.stdout, stderr=self.stderr)
        if wait:
            deadline = time.time() + 20
            while time.time() < deadline:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"service exited with {self.proc.returncode}: {self.log()}")
                try:
                    if request("/api/ping", timeout=2).status == 200:
                        return self
                except OSError:
                    time.sleep(0.05)
            raise RuntimeError("service did not answer /api/ping")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (getattr(self, "stdout", None), getattr(self, "stderr", None)):
            if f:
                f.close()

    def restart(self, *args):
        self.stop()
        return self.start(*args)

    def log(self):
        """The service's own log (standard error)."""
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    def request_log(self):
        return self.stdout_path.read_text(errors="replace") if self.stdout_path.exists() else ""


@pytest.fixture
def workdir(tmp_path):
    shutil.copytree(REPO / "content" / "static", tmp_path / "content" / "static")
    return tmp_path


@pytest.fixture
def service(workdir):
    """A service in development mode, started in workdir."""
    s = Service(workdir)
    s.start()
    yield s
    s.stop()
    # AddressSanitizer reports land on standard error.
    assert "ERROR: AddressSanitizer" not in s.log(), s.log()
    assert "runtime error:" not in s.log(), s.log()


@pytest.fixture
def unstarted_service(workdir):
    s = Service(workdir)
    yield s
    s.stop()
