"""Command line, run mode and start-up."""
import socket
import subprocess

import pytest

from conftest import BIN, request


@pytest.mark.parametrize("args,status,stderr_has", [
    (["-exit"], 0, ""),
    (["-exit", "-prod"], 0, ""),
    (["--exit=true"], 0, ""),
    (["-h"], 0, "Run in production mode"),
    (["-help"], 0, "Exit after successful compilation"),
    (["-nope"], 2, "flag provided but not defined: -nope"),
    (["-prod=maybe", "-exit"], 2, "invalid boolean value"),
])
def test_command_line_exit_statuses(tmp_path, args, status, stderr_has):
    r = subprocess.run([str(BIN), *args], cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert r.returncode == status
    assert stderr_has in r.stderr
    if stderr_has == "" or status == 0 and "-exit" in " ".join(args):
        # -exit touches neither the disk nor the log
        assert list(tmp_path.iterdir()) == []


def test_parsing_stops_at_first_non_option(tmp_path):
    r = subprocess.run([str(BIN), "-exit", "stray", "-nope"], cwd=tmp_path, capture_output=True, timeout=30)
    assert r.returncode == 0


def test_development_mode_routes_and_log(service):
    assert request("/api/test").status == 200
    r = request("/api/fast-err-test")
    assert r.status == 302
    assert r.header("Location").startswith("/?err=")
    assert "Cratelens Server starting on :8888" in service.log()
    assert (service.workdir / "temp" / "temp_files").is_dir()


def test_production_mode_has_no_test_routes(unstarted_service):
    unstarted_service.start("-prod")
    for path in ("/api/test", "/api/fast-err-test"):
        r = request(path)
        assert r.status == 404
        assert r.body == b'{"error":"API route not found"}'
    assert request("/api/ping").body == b"Cratelens Server is Ready."
    # no route table is printed in production
    assert "[HTTP-debug]" not in unstarted_service.request_log()


def test_port_taken_ends_with_status_zero(workdir):
    blocker = socket.socket(socket.AF_INET6)
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("::", 8888))
    blocker.listen()
    try:
        r = subprocess.run([str(BIN)], cwd=workdir, capture_output=True, text=True, timeout=30)
    finally:
        blocker.close()
    assert r.returncode == 0
    assert "Cratelens Server starting on :8888" in r.stderr


def test_unwritable_temp_directory_ends_with_status_one(workdir):
    (workdir / "temp").write_text("a file where the directory should be")
    r = subprocess.run([str(BIN)], cwd=workdir, capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert "初始化临时文件管理器失败: " in r.stderr
