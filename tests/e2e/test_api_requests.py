"""The open endpoint and the validation of list and extract requests."""
import pytest

from conftest import q, request

UNSAFE = {"details": "路径包含非法字符或试图访问上级目录", "enError": "Invalid file path", "error": "无效的文件路径"}


def test_open_without_file(service):
    r = request("/api/open")
    assert r.status == 400
    assert r.body == '{"details":"","enError":"Missing file parameter","error":"缺少文件参数"}'.encode()
    assert r.header("Content-Type") == "application/json; charset=utf-8"
    assert "收到网盘调用： \n" in service.log()


@pytest.mark.parametrize("raw,redirect", [
    ("docs/%E6%8A%A5%E5%91%8A+1.zip", "/viewer?file=docs%2F%E6%8A%A5%E5%91%8A+1.zip"),
    ("a%2Bb.zip", "/viewer?file=a%2Bb.zip"),
    ("x/../y.zip", "/viewer?file=x%2F..%2Fy.zip"),
])
def test_open_answers_the_viewer_address(service, raw, redirect):
    r = request("/api/open?file=" + raw)
    assert r.status == 200
    assert r.body == ('{"redirectUrl":"%s","success":true}' % redirect).encode()


@pytest.mark.parametrize("raw", ["../x.zip", "/x.zip", "a%26b.zip", "a%3Bb.zip"])
def test_open_refuses_unsafe_paths(service, raw):
    r = request("/api/open?file=" + raw)
    assert r.status == 400
    assert r.json() == UNSAFE


def test_list_validation(service):
    r = request("/api/list")
    assert (r.status, r.json()["enError"]) == (400, "Missing file parameter")
    assert request("/api/list?" + q(file="../a.zip")).json() == UNSAFE
    r = request("/api/list?" + q(file="x.iso"))
    assert r.status == 400
    endings = ".zip, .7z, .gz, .tar.gz, .tgz, .rar, .tar, .tar.bz2, .tbz2, .tbz, .tar.xz, .txz, .tar.zst, .tzst, .bz2, .xz, .zst, .cbz, .cbr, .cb7, .cbt"
    assert r.json() == {"error": "不支持的压缩包格式", "enError": "Unsupported archive format",
                        "details": f"支持的格式: {endings}\nSupported formats: {endings}"}


def test_list_of_missing_archive_is_500_with_the_opening_error(service):
    r = request("/api/list?" + q(file="x/missing.tgz"))
    assert r.status == 500
    j = r.json()
    assert j["error"] == "列出压缩包内容失败" and j["enError"] == "Failed to list archive files"
    assert j["details"].startswith("文件路径: content/x/missing.tgz\n错误: ")
    assert "开发模式: 相对路径=content/x/missing.tgz, 绝对路径=" in service.log()
    assert "列出压缩包内容失败： " in service.log()


def test_extract_validation(service):
    r = request("/api/extract?" + q(file="x"))
    assert r.status == 400
    assert r.json() == {"error": "archive 和 file 参数是必需的", "enError": "archive and file parameters are required",
                        "details": "archive: , file: x"}
    r = request("/api/extract?" + q(archive="../x.zip", file="a"))
    assert r.json() == {"error": "无效的压缩包路径", "enError": "Invalid archive path",
                        "details": "路径包含非法字符或试图访问上级目录"}
    for entry in ("a//b.txt", "docs/CON"):
        r = request("/api/extract?" + q(archive="a.zip", file=entry))
        assert r.status == 400
        assert r.json() == {"error": "无效的文件路径", "enError": "Invalid file path",
                            "details": "文件路径包含非法字符或试图访问上级目录"}
    r = request("/api/extract?" + q(archive="a.iso", file="x"))
    assert r.status == 400
    assert r.json()["enError"] == "Unsupported archive format for extraction"
    assert r.json()["details"] == ("当前支持 ZIP、7z、tar.gz/tgz、tar、tar.bz2/tbz2/tbz、tar.xz/txz、tar.zst/tzst 和 RAR 格式解压\n"
                                   "Currently supports ZIP, 7z, tar.gz/tgz, tar, tar.bz2/tbz2/tbz, tar.xz/txz, "
                                   "tar.zst/tzst and RAR format extraction")
    # a//b.zip is a fine archive path: it fails later, on the disk
    r = request("/api/extract?" + q(archive="a//b.zip", file="x.txt"))
    assert r.status == 500
    assert r.json()["details"].startswith("压缩包路径: content/a/b.zip\n文件路径: x.txt\n错误: ")
