"""The state that outlives a request: error records and the temporary file table."""
import json
import re
import time

from conftest import request


def test_error_record_survives_a_restart(service):
    r = request("/api/fast-err-test")
    assert r.status == 302
    location = r.header("Location")
    assert re.fullmatch(r"/\?err=[0-9a-f]{16}", location)
    assert r.header("Content-Type") == "text/html; charset=utf-8"
    assert location.replace("&", "&amp;") in r.body.decode()
    h = location[len("/?err="):]

    first = request(f"/api/error/{h}")
    assert first.status == 200
    assert first.header("Content-Type") == "application/json; charset=utf-8"
    record = json.loads(first.body)
    assert list(record) == ["zh_cn", "en", "details", "created", "expire"]
    assert record["zh_cn"] == "这是一个测试错误"
    assert record["en"] == "This is a test error"
    assert record["details"] == "调试端点 /fast-err-test 触发的测试错误\nTest error triggered by debug endpoint /fast-err-test"
    # The file holds exactly the reply's bytes.
    assert (service.workdir / "error_store" / h).read_bytes() == first.body

    service.restart()
    again = request(f"/api/error/{h}")
    assert again.status == 200
    assert again.body == first.body
    assert "已加载 1 个错误信息" in service.log()

    for wrong in (h.upper(), h[:-1], h + "0"):
        r = request(f"/api/error/{wrong}")
        assert r.status == 404
        assert r.body == b'{"error":"error not found or expired"}'


def test_metadata_of_one_run_is_read_by_the_next(unstarted_service):
    s = unstarted_service
    tdir = s.workdir / "temp" / "temp_files"
    tdir.mkdir(parents=True)
    old = "temp/temp_files/preview-range-1.tmp"
    fresh = "temp/temp_files/preview-range-2.tmp"
    unlisted = "temp/temp_files/rar-preview-3.tmp"
    for p in (old, fresh, unlisted):
        (s.workdir / p).write_text("left")
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    rec = lambda p, t: {"path": p, "created_at": t, "last_used": t, "size": 3}
    (tdir / "metadata.json").write_text(json.dumps({
        old: rec(old, "2020-01-01T00:00:00Z"),
        fresh: rec(fresh, now),
        "temp/temp_files/gone.tmp": rec("temp/temp_files/gone.tmp", now),
    }))
    s.start()
    log = s.log()
    assert "临时文件管理器已初始化，目录: temp/temp_files" in log
    assert f"清理过期临时文件: {old}" in log
    # No request runs at start-up: every copy the last run left goes at once,
    # a day old or not, listed or not.
    assert f"清理上次运行的临时文件: {fresh}" in log
    assert f"清理无记录的临时文件: {unlisted}" in log
    assert "gone.tmp" not in log
    assert not list(tdir.glob("*.tmp"))
    # The records' removal is saved after the quiet delay.
    deadline = time.time() + 15
    while time.time() < deadline:
        saved = json.loads((tdir / "metadata.json").read_text())
        if saved == {}:
            break
        time.sleep(0.2)
    assert saved == {}
