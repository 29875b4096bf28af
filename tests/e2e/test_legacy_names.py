"""Entry names stored in legacy code pages: ZIP names without the UTF-8 flag
(and their Unicode Path fields), tar names that are not UTF-8. The listed name
is UTF-8 and selects the entry; the stored bytes select it too."""
import io
import os
import tarfile
import urllib.parse
import zipfile

import pytest

from conftest import Service, q, request
from raw_zip import UTF8_FLAG, raw_zip, unicode_path_field
from test_jobs import run_job

CHINESE = ["照片/2023年春节/全家福.jpg", "照片/2023年春节/年夜饭.jpg", "文档/工作报告.txt", "文档/会议纪要 2024-03.txt",
           "音乐/周杰伦 - 晴天.mp3", "说明.txt"]
JAPANESE = ["表示.txt", "ソフト/設定.ini", "写真/旅行/京都.jpg", "音楽/アルバム.mp3", "資料.pdf"]
TRADITIONAL = ["相片/畢業典禮.jpg", "文件/會議記錄.txt", "音樂/周杰倫.mp3", "資料夾/報告.pdf", "說明.txt"]


def data_of(name):
    return ("data of " + name).encode()


def legacy_zip(names, encoding, extra_raw=()):
    entries = [(n.encode(encoding), data_of(n)) for n in names]
    entries += [(raw, b"raw " + raw) for raw in extra_raw]
    return raw_zip(entries)


def listing(archive):
    r = request("/api/list?" + q(file=archive))
    assert r.status == 200, r.body
    return r.json()["files"]


def extract(archive, entry, action):
    return request("/api/extract?" + urllib.parse.urlencode({"archive": archive, "file": entry, "action": action}))


def test_a_gbk_zip_lists_chinese_names_that_preview_and_extract(service, workdir):
    (workdir / "content" / "gbk.zip").write_bytes(legacy_zip(CHINESE + ["新建文件夹/"], "gbk"))
    files = listing("gbk.zip")
    assert sorted(f["path"] for f in files) == sorted(CHINESE + ["新建文件夹/"])
    assert {f["name"] for f in files} == {f["path"] for f in files}
    for name in CHINESE:
        r = extract("gbk.zip", name, "preview")
        assert r.status == 200 and r.body == data_of(name), name
    r = extract("gbk.zip", "文档/工作报告.txt", "extract")
    assert r.status == 200, r.body
    assert (workdir / "content" / "工作报告.txt").read_bytes() == data_of("文档/工作报告.txt")
    # The stored bytes still select the entry; extraction writes the decoded name.
    stored = "照片/2023年春节/全家福.jpg".encode("gbk")
    r = extract("gbk.zip", stored, "preview")
    assert r.status == 200 and r.body == data_of("照片/2023年春节/全家福.jpg")
    assert extract("gbk.zip", "说明.txt".encode("gbk"), "extract").status == 200
    assert (workdir / "content" / "说明.txt").read_bytes() == data_of("说明.txt")
    assert extract("gbk.zip", "文档/不存在.txt", "preview").status == 500


def test_a_cp932_name_whose_second_byte_is_a_backslash_keeps_its_character(service, workdir):
    assert "表".encode("cp932")[1:] == b"\\" and "ソ".encode("cp932")[1:] == b"\\"
    (workdir / "content" / "sjis.zip").write_bytes(legacy_zip(JAPANESE, "cp932"))
    assert sorted(f["path"] for f in listing("sjis.zip")) == sorted(JAPANESE)
    for name in JAPANESE:
        r = extract("sjis.zip", name, "preview")
        assert r.status == 200 and r.body == data_of(name), name
    assert extract("sjis.zip", "ソフト/設定.ini", "extract").status == 200
    assert (workdir / "content" / "設定.ini").read_bytes() == data_of("ソフト/設定.ini")


def test_unicode_path_field_wins_when_its_crc_matches_and_is_ignored_otherwise(service, workdir):
    entries = [
        # An old archiver's "?" for what its code page could not hold, and the real name beside it.
        (b"?lf?sser.txt", b"oil", 0, unicode_path_field("Ölfässer.txt", b"?lf?sser.txt")),
        # A field left from before a rename: its CRC is not the stored name's.
        (b"Caf\x82.txt", b"coffee", 0, unicode_path_field("Tee.txt", b"Caf\x82.txt", crc=1)),
        # A name flagged UTF-8 is taken as it is, whatever its fields say.
        (b"plain.txt", b"plain", UTF8_FLAG, unicode_path_field("other.txt", b"plain.txt")),
    ]
    (workdir / "content" / "fields.zip").write_bytes(raw_zip(entries))
    assert sorted(f["path"] for f in listing("fields.zip")) == ["Café.txt", "plain.txt", "Ölfässer.txt"]
    for name, data in [("Ölfässer.txt", b"oil"), ("?lf?sser.txt", b"oil"), ("Café.txt", b"coffee"),
                       (b"Caf\x82.txt", b"coffee"), ("plain.txt", b"plain")]:
        r = extract("fields.zip", name, "preview")
        assert r.status == 200 and r.body == data, name
    assert extract("fields.zip", "Tee.txt", "preview").status == 500
    assert extract("fields.zip", "other.txt", "preview").status == 500


def test_a_name_that_decodes_in_two_code_pages_follows_its_archive(service, workdir):
    both = "中文.txt".encode("big5")  # also GBK text: two kana
    as_gbk = both.decode("gb18030")
    assert as_gbk != "中文.txt"
    content = workdir / "content"
    (content / "simplified.zip").write_bytes(legacy_zip(CHINESE, "gbk", [both]))
    (content / "traditional.zip").write_bytes(legacy_zip(TRADITIONAL, "big5", [both]))
    for archive, names, expected in [("simplified.zip", CHINESE, as_gbk), ("traditional.zip", TRADITIONAL, "中文.txt")]:
        assert sorted(f["path"] for f in listing(archive)) == sorted(names + [expected])
        r = extract(archive, expected, "preview")
        assert r.status == 200 and r.body == b"raw " + both


def test_utf8_names_list_as_they_are_stored(service, workdir):
    entries = [("docs/read me é.txt".encode(), b"a", UTF8_FLAG), ("café.txt".encode(), b"b"), (b"plain.txt", b"c")]
    (workdir / "content" / "utf8.zip").write_bytes(raw_zip(entries))
    r = request("/api/list?" + q(file="utf8.zip"))
    assert r.status == 200
    assert b'"path":"docs/read me \xc3\xa9.txt"' in r.body and b'"path":"caf\xc3\xa9.txt"' in r.body
    assert sorted(f["path"] for f in r.json()["files"]) == ["café.txt", "docs/read me é.txt", "plain.txt"]


# big.tar.gz: past its padding the listing leaves resume points and an index,
# through which the entries are then found by either name.
@pytest.mark.parametrize("archive", ["gbk.tar", "gbk.tar.gz", "big.tar.gz"])
def test_tar_names_that_are_not_utf8(service, workdir, archive):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz" if archive.endswith(".gz") else "w", format=tarfile.GNU_FORMAT,
                      encoding="gbk") as tar:
        if archive == "big.tar.gz":
            info = tarfile.TarInfo("填充.bin")
            info.size = 30 << 20
            tar.addfile(info, io.BytesIO(bytes(info.size)))
        for name in CHINESE:
            info = tarfile.TarInfo(name)
            info.size = len(data_of(name))
            tar.addfile(info, io.BytesIO(data_of(name)))
    (workdir / "content" / archive).write_bytes(buf.getvalue())
    assert sorted(f["path"] for f in listing(archive) if f["path"] != "填充.bin") == sorted(CHINESE)
    for name in CHINESE:
        r = extract(archive, name, "preview")
        assert r.status == 200 and r.body == data_of(name), name
    assert extract(archive, "文档/会议纪要 2024-03.txt".encode("gbk"), "preview").status == 200
    assert extract(archive, "音乐/周杰伦 - 晴天.mp3", "extract").status == 200
    assert (workdir / "content" / "周杰伦 - 晴天.mp3").read_bytes() == data_of("音乐/周杰伦 - 晴天.mp3")
    assert extract(archive, "文档/不存在.txt", "preview").status == 500


def test_jobs_and_zip_downloads_write_decoded_names(service, workdir):
    (workdir / "content" / "gbk.zip").write_bytes(legacy_zip(CHINESE, "gbk"))
    state = run_job("gbk.zip")
    assert state["state"] == "done", state
    folder = workdir / "content" / "gbk"
    assert (folder / "文档" / "工作报告.txt").read_bytes() == data_of("文档/工作报告.txt")
    state = run_job("gbk.zip", ["照片/2023年春节"])
    assert state["state"] == "done", state
    assert sorted(os.listdir(workdir / "content" / "gbk (2)" / "2023年春节")) == ["全家福.jpg", "年夜饭.jpg"]
    # A folder as a ZIP, by its listed name and by its stored bytes.
    for folder in ["照片", "照片".encode("gbk")]:
        r = request("/api/zip?" + urllib.parse.urlencode({"archive": "gbk.zip", "path": folder}))
        assert r.status == 200, r.body
        assert "filename*=UTF-8''%E7%85%A7%E7%89%87.zip" in r.header("Content-Disposition")
        got = zipfile.ZipFile(io.BytesIO(r.body))
        assert sorted(got.namelist()) == ["照片/2023年春节/全家福.jpg", "照片/2023年春节/年夜饭.jpg"]
        assert got.read("照片/2023年春节/全家福.jpg") == data_of("照片/2023年春节/全家福.jpg")


def test_a_setting_forces_one_code_page(unstarted_service, workdir, monkeypatch):
    both = "中文.txt".encode("big5")
    (workdir / "content" / "simplified.zip").write_bytes(legacy_zip(CHINESE, "gbk", [both]))
    monkeypatch.setenv("CRATELENS_NAME_CODEPAGE", "Big5")
    unstarted_service.start()
    assert "中文.txt" in {f["path"] for f in listing("simplified.zip")}
    unstarted_service.stop()
    monkeypatch.setenv("CRATELENS_NAME_CODEPAGE", "klingon")
    bad = Service(workdir)
    bad.start(wait=False)
    assert bad.proc.wait(20) == 2
    bad.stop()
    assert "CRATELENS_NAME_CODEPAGE" in bad.log()


def test_rar4_names_without_the_unicode_flag(service, workdir):
    import shutil
    from conftest import FIXTURES
    shutil.copy(FIXTURES / "legacy-names" / "cp932.rar", workdir / "content" / "jp.rar")
    files = listing("jp.rar")
    assert sorted(f["path"] for f in files) == sorted(["ソフト/設定.ini", "写真/旅行/京都.jpg", "表示.txt", "資料.pdf",
                                                      "readme.txt"])
    assert "京都.jpg" in {f["name"] for f in files}
    for name in ["ソフト/設定.ini", "表示.txt", "資料.pdf"]:
        r = extract("jp.rar", name, "preview")
        assert r.status == 200 and r.body == ("data of " + name.replace("/", "\\") + "\n").encode(), name
    assert extract("jp.rar", "資料.pdf".encode("cp932"), "preview").status == 200
    assert extract("jp.rar", "表示.txt", "extract").status == 200
    assert (workdir / "content" / "表示.txt").read_bytes() == "data of 表示.txt\n".encode()
