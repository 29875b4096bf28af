"""Code-page detection on archives of real-looking file lists: each archive is a
ZIP whose names are stored in the language's legacy code page without the
UTF-8 flag, as Windows' own compressor and older archivers write them. The
service lists each one; its names must come back as they were written. Beside
it, in the same run, uchardet (Debian's libuchardet, through ctypes) is given
the same names, one per line, for comparison.

usage: codepage_names.py make DIR | codepage_names.py check DIR"""
import ctypes
import http.client
import json
import os
import struct
import sys
import urllib.parse
import zlib

SIMPLIFIED = {
    "photos": ["照片/2023年春节/全家福.jpg", "照片/2023年春节/年夜饭.jpg", "照片/2023年春节/放鞭炮.mp4",
               "照片/国庆旅游/北京天安门.jpg", "照片/国庆旅游/长城 合影.jpg", "照片/国庆旅游/故宫角楼.jpg",
               "照片/宝宝一周岁/抓周.jpg", "照片/宝宝一周岁/生日蛋糕.jpg", "照片/毕业典礼/学位照.jpg",
               "照片/毕业典礼/和同学合影.jpg", "照片/婚礼/迎亲.jpg", "照片/婚礼/敬酒.jpg", "照片/杭州西湖/断桥.jpg",
               "照片/杭州西湖/雷峰塔夜景.jpg", "照片/成都/大熊猫基地.jpg", "照片/成都/宽窄巷子.jpg",
               "照片/手机相册/微信图片_20230512.jpg", "照片/手机相册/屏幕截图 2023-06-01.png",
               "照片/老照片/爷爷奶奶.jpg", "照片/老照片/小学毕业.jpg"],
    "documents": ["工作/2024年度工作总结.docx", "工作/季度销售报表.xlsx", "工作/会议纪要-3月.docx",
                  "工作/项目计划书（修改版）.docx", "工作/合同/劳动合同.pdf", "工作/合同/房屋租赁合同.pdf",
                  "工作/发票/餐饮发票.pdf", "工作/报销单.xlsx", "个人/简历-张伟.docx", "个人/身份证扫描件.jpg",
                  "个人/户口本.pdf", "个人/体检报告.pdf", "学习/考研英语词汇.pdf", "学习/高等数学笔记.docx",
                  "学习/毕业论文 最终版.docx", "学习/开题报告.docx", "新建文件夹/新建文本文档.txt",
                  "说明.txt", "通讯录.xlsx", "家庭账本 2023.xlsx", "购房贷款计算.xlsx"],
    "music": ["音乐/周杰伦/晴天.mp3", "音乐/周杰伦/七里香.mp3", "音乐/周杰伦/稻香.mp3", "音乐/王菲/红豆.mp3",
              "音乐/王菲/传奇.mp3", "音乐/邓紫棋/光年之外.mp3", "音乐/陈奕迅/十年.mp3", "音乐/陈奕迅/富士山下.mp3",
              "音乐/林俊杰/江南.mp3", "音乐/薛之谦/演员.mp3", "音乐/毛不易/消愁.mp3", "音乐/李荣浩/李白.mp3",
              "音乐/五月天/倔强.mp3", "音乐/刀郎/2002年的第一场雪.mp3", "音乐/许巍/蓝莲花.mp3",
              "音乐/朴树/平凡之路.mp3", "音乐/歌词/晴天.lrc", "音乐/歌词/十年.lrc", "音乐/封面.jpg", "音乐/播放列表.m3u"],
    "short": ["新建文件夹/", "说明.txt"],
}

TRADITIONAL = {
    "photos": ["相片/2023 畢業典禮/全班合照.jpg", "相片/2023 畢業典禮/學士服.jpg", "相片/日本旅遊/東京鐵塔.jpg",
               "相片/日本旅遊/淺草寺.jpg", "相片/墾丁/海邊日落.jpg", "相片/墾丁/衝浪.jpg", "相片/阿里山/日出.jpg",
               "相片/阿里山/小火車.jpg", "相片/家庭聚會/中秋烤肉.jpg", "相片/家庭聚會/除夕圍爐.jpg",
               "相片/寶寶/滿月照.jpg", "相片/寶寶/第一次走路.mp4", "相片/婚禮/宴客.jpg", "相片/婚禮/婚紗照.jpg",
               "相片/台北/夜市小吃.jpg", "相片/台北/故宮博物院.jpg", "相片/高雄/駁二藝術特區.jpg",
               "相片/手機備份/螢幕截圖.png", "相片/老照片/阿公阿嬤.jpg", "相片/花蓮/太魯閣.jpg"],
    "documents": ["文件/會議記錄 2024-01.docx", "文件/年度報告.pdf", "文件/預算表.xlsx", "文件/專案企劃書.docx",
                  "文件/合約/租屋合約.pdf", "文件/合約/勞動契約.pdf", "文件/發票/電子發票.pdf", "文件/請款單.xlsx",
                  "個人/履歷表.docx", "個人/身分證影本.jpg", "個人/健康檢查報告.pdf", "個人/存摺封面.jpg",
                  "學校/期末報告.docx", "學校/課程講義.pdf", "學校/畢業論文.docx", "學校/成績單.pdf",
                  "新增資料夾/新文字文件.txt", "說明.txt", "通訊錄.xlsx", "家庭收支表.xlsx"],
    "music": ["音樂/周杰倫/晴天.mp3", "音樂/周杰倫/七里香.mp3", "音樂/五月天/倔強.mp3", "音樂/五月天/溫柔.mp3",
              "音樂/蔡依林/日不落.mp3", "音樂/張學友/吻別.mp3", "音樂/鄧麗君/月亮代表我的心.mp3",
              "音樂/林俊傑/江南.mp3", "音樂/陳奕迅/十年.mp3", "音樂/王菲/紅豆.mp3", "音樂/孫燕姿/遇見.mp3",
              "音樂/張惠妹/聽海.mp3", "音樂/伍佰/挪威的森林.mp3", "音樂/田馥甄/小幸運.mp3", "音樂/蘇打綠/小情歌.mp3",
              "音樂/歌詞/晴天.lrc", "音樂/封面.jpg", "音樂/播放清單.m3u", "音樂/演唱會/現場錄音.mp3",
              "音樂/古典/月光奏鳴曲.mp3"],
    "short": ["報告.doc"],
}

JAPANESE = {
    "photos": ["写真/2023年 京都旅行/清水寺.jpg", "写真/2023年 京都旅行/金閣寺.jpg", "写真/2023年 京都旅行/嵐山.jpg",
               "写真/北海道/札幌雪まつり.jpg", "写真/北海道/小樽運河.jpg", "写真/沖縄/美ら海水族館.jpg",
               "写真/沖縄/ビーチ.jpg", "写真/子供/入学式.jpg", "写真/子供/運動会.jpg", "写真/子供/七五三.jpg",
               "写真/結婚式/披露宴.jpg", "写真/結婚式/二次会.jpg", "写真/お花見/上野公園.jpg", "写真/花火大会.jpg",
               "写真/ペット/ポチ.jpg", "写真/ペット/散歩.mp4", "写真/スクリーンショット/画面.png",
               "写真/富士山/河口湖.jpg", "写真/東京/スカイツリー.jpg", "写真/実家/お正月.jpg"],
    "documents": ["資料/会議資料 2024年4月.pptx", "資料/議事録.docx", "資料/見積書.xlsx", "資料/請求書.pdf",
                  "資料/契約書/業務委託契約書.pdf", "資料/契約書/秘密保持契約.pdf", "資料/報告書/月次報告.docx",
                  "資料/仕様書/システム設計書.docx", "個人/履歴書.docx", "個人/職務経歴書.docx",
                  "個人/源泉徴収票.pdf", "個人/住民票.pdf", "学校/卒業論文.docx", "学校/レポート 最終版.docx",
                  "学校/時間割.xlsx", "新しいフォルダー/新規テキスト ドキュメント.txt", "表示.txt", "説明書.pdf",
                  "家計簿.xlsx", "ソフト/設定.ini"],
    "music": ["音楽/米津玄師/Lemon.mp3", "音楽/米津玄師/馬と鹿.mp3", "音楽/宇多田ヒカル/First Love.mp3",
              "音楽/ＹＯＡＳＯＢＩ/夜に駆ける.mp3", "音楽/サザンオールスターズ/いとしのエリー.mp3",
              "音楽/スピッツ/ロビンソン.mp3", "音楽/松任谷由実/春よ、来い.mp3", "音楽/中島みゆき/糸.mp3",
              "音楽/あいみょん/マリーゴールド.mp3", "音楽/ミスチル/名もなき詩.mp3", "音楽/嵐/ハピネス.mp3",
              "音楽/坂本九/上を向いて歩こう.mp3", "音楽/アニメ/残酷な天使のテーゼ.mp3", "音楽/クラシック/月光.mp3",
              "音楽/歌詞/糸.txt", "音楽/ジャケット.jpg", "音楽/プレイリスト.m3u", "音楽/ライブ/武道館.mp3",
              "音楽/童謡/さくらさくら.mp3", "音楽/演歌/津軽海峡冬景色.mp3"],
    "short": ["資料.pdf"],
}

KOREAN = {
    "photos": ["사진/2023 제주도 여행/성산일출봉.jpg", "사진/2023 제주도 여행/협재 해수욕장.jpg",
               "사진/2023 제주도 여행/한라산.jpg", "사진/부산/해운대.jpg", "사진/부산/광안대교 야경.jpg",
               "사진/가족/설날.jpg", "사진/가족/추석 성묘.jpg", "사진/아기/백일.jpg", "사진/아기/돌잔치.jpg",
               "사진/결혼식/본식.jpg", "사진/결혼식/웨딩촬영.jpg", "사진/졸업식/학사모.jpg", "사진/졸업식/친구들.jpg",
               "사진/서울/경복궁.jpg", "사진/서울/남산타워.jpg", "사진/강아지/산책.mp4", "사진/캠핑/바베큐.jpg",
               "사진/스크린샷/화면 캡처.png", "사진/경주/불국사.jpg", "사진/벚꽃/여의도.jpg"],
    "documents": ["문서/회의록 2024-03.hwp", "문서/사업계획서.docx", "문서/견적서.xlsx", "문서/거래명세서.pdf",
                  "문서/계약서/근로계약서.pdf", "문서/계약서/임대차계약서.pdf", "문서/보고서/월간 보고서.hwp",
                  "문서/기획안 최종.pptx", "개인/이력서.hwp", "개인/자기소개서.docx", "개인/주민등록등본.pdf",
                  "개인/건강검진 결과.pdf", "학교/졸업논문.hwp", "학교/과제 제출.docx", "학교/성적표.pdf",
                  "새 폴더/새 텍스트 문서.txt", "설명서.txt", "가계부.xlsx", "연말정산.pdf", "주소록.xlsx"],
    "music": ["음악/아이유/좋은 날.mp3", "음악/아이유/밤편지.mp3", "음악/방탄소년단/봄날.mp3",
              "음악/빅뱅/거짓말.mp3", "음악/소녀시대/다시 만난 세계.mp3", "음악/이문세/광화문 연가.mp3",
              "음악/김광석/서른 즈음에.mp3", "음악/성시경/거리에서.mp3", "음악/볼빨간사춘기/우주를 줄게.mp3",
              "음악/잔나비/주저하는 연인들을 위해.mp3", "음악/악동뮤지션/오랜 날 오랜 밤.mp3",
              "음악/트로트/사랑의 배터리.mp3", "음악/가사/밤편지.txt", "음악/앨범 표지.jpg", "음악/재생목록.m3u",
              "음악/동요/곰 세 마리.mp3", "음악/클래식/월광 소나타.mp3", "음악/드라마 OST/도깨비.mp3",
              "음악/발라드/너를 위해.mp3", "음악/라이브/콘서트 실황.mp3"],
    "short": ["사진.jpg"],
}

WESTERN = {
    "photos": ["Fotos/Urlaub Mallorca 2023/Strand.jpg", "Fotos/Urlaub Mallorca 2023/Café am Hafen.jpg",
               "Fotos/Weihnachten/Bescherung bei Oma.jpg", "Fotos/Weihnachten/Plätzchen backen.jpg",
               "Fotos/Hochzeit/Trauung in der Kirche.jpg", "Fotos/Hochzeit/Brautstrauß.jpg",
               "Fotos/München/Oktoberfest.jpg", "Fotos/München/Englischer Garten.jpg", "Fotos/Kinder/Einschulung.jpg",
               "Fotos/Kinder/Geburtstag Jonas.jpg", "Photos/Été 2023/Plage de Nice.jpg", "Photos/Été 2023/Crêperie.jpg",
               "Photos/Noël/Sapin décoré.jpg", "Photos/Mariage/Cérémonie.jpg", "Fotos/Sevilla/Catedral.jpg",
               "Fotos/Año nuevo/Fiesta.jpg", "Fotos/Zürich/Seeufer.jpg", "Fotos/Köln/Dom bei Nacht.jpg",
               "Fotos/Garten/Frühling.jpg", "Fotos/Hund/Spaziergang.mp4"],
    "documents": ["Dokumente/Steuererklärung 2023.pdf", "Dokumente/Mietvertrag Wohnung.pdf",
                  "Dokumente/Bewerbung/Lebenslauf Müller.docx", "Dokumente/Bewerbung/Anschreiben.docx",
                  "Dokumente/Versicherung/Kfz-Versicherung.pdf", "Dokumente/Rechnungen/Stromrechnung März.pdf",
                  "Dokumente/Gehaltsabrechnung Mai.pdf", "Dokumente/Kündigung.docx", "Documents/Résumé.docx",
                  "Documents/Facture électricité.pdf", "Documents/Réunion du comité.docx", "Documents/Reçu.pdf",
                  "Documentos/Currículum.docx", "Documentos/Declaración de la renta.pdf",
                  "Documentos/Contraseñas.txt", "Dokumente/Übersicht Finanzen.xlsx", "Dokumente/Führerschein.jpg",
                  "Dokumente/Geburtsurkunde.pdf", "Dokumente/Notizen.txt", "Dokumente/Adressbuch.xlsx"],
    "music": ["Musik/Die Ärzte/Schrei nach Liebe.mp3", "Musik/Herbert Grönemeyer/Männer.mp3",
              "Musik/Nena/99 Luftballons.mp3", "Musik/Rammstein/Du hast.mp3", "Musik/Édith Piaf/Non, je ne regrette rien.mp3",
              "Musik/Édith Piaf/La vie en rose.mp3", "Musik/Stromae/Alors on danse.mp3", "Musik/Céline Dion/Pour que tu m'aimes encore.mp3",
              "Musik/Mägo de Oz/Fiesta pagana.mp3", "Musik/Björk/Jóga.mp3", "Musik/Sigur Rós/Hoppípolla.mp3",
              "Musik/Beyoncé/Halo.mp3", "Musik/Motörhead/Ace of Spades.mp3", "Musik/Mötley Crüe/Kickstart My Heart.mp3",
              "Musik/Klassik/Für Elise.mp3", "Musik/Klassik/Mozart - Kleine Nachtmusik.mp3", "Musik/Cover.jpg",
              "Musik/Playlist Sommer.m3u", "Musik/Hörbücher/Kapitel 1.mp3", "Musik/Schlager/Atemlos.mp3"],
    "short": ["Ölfässer.txt"],
}

LANGUAGES = [("Chinese (simplified)", "gbk", "gb18030", SIMPLIFIED), ("Chinese (traditional)", "big5", "big5", TRADITIONAL),
             ("Japanese", "cp932", "cp932", JAPANESE), ("Korean", "cp949", "cp949", KOREAN),
             ("Western European", "cp437", "cp437", WESTERN)]


def raw_zip(names):
    out, central = bytearray(), bytearray()
    for name in names:
        data = b"" if name.endswith(b"/") else b"x"
        crc = zlib.crc32(data)
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x5821, crc, len(data), len(data), len(name), 0)
        out += name + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0x5821, crc, len(data), len(data),
                               len(name), 0, 0, 0, 0, 0, offset) + name
    out += central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(names), len(names), len(central), len(out), 0)
    return bytes(out)


def archives():
    for language, codec, expected, sets in LANGUAGES:
        for kind, names in sets.items():
            yield language, f"{codec}-{kind}.zip", codec, expected, names


def uchardet_of(data):
    lib = ctypes.CDLL("libuchardet.so.0")
    lib.uchardet_new.restype = ctypes.c_void_p
    lib.uchardet_get_charset.restype = ctypes.c_char_p
    lib.uchardet_get_charset.argtypes = [ctypes.c_void_p]
    for f in (lib.uchardet_handle_data, lib.uchardet_data_end, lib.uchardet_delete):
        f.argtypes = [ctypes.c_void_p] + ([ctypes.c_char_p, ctypes.c_size_t] if f is lib.uchardet_handle_data else [])
    d = lib.uchardet_new()
    lib.uchardet_handle_data(d, data, len(data))
    lib.uchardet_data_end(d)
    charset = lib.uchardet_get_charset(d).decode() or "?"
    lib.uchardet_delete(d)
    return charset


# What uchardet calls the code pages (its answer counts as right when it names one of them).
UCHARDET_RIGHT = {"gb18030": {"GB18030", "GBK", "GB2312"}, "big5": {"BIG5"}, "cp932": {"SHIFT_JIS", "CP932"},
                  "cp949": {"EUC-KR", "UHC", "CP949"}, "cp437": {"IBM437", "CP437"}}


def make(folder):
    for _, file, codec, _, names in archives():
        with open(os.path.join(folder, file), "wb") as f:
            f.write(raw_zip([n.encode(codec) for n in names]))


def check(folder):
    rows, right, ref_right = [], 0, 0
    for language, file, codec, expected, names in archives():
        conn = http.client.HTTPConnection("127.0.0.1", 8888, timeout=60)
        conn.request("GET", "/api/list?" + urllib.parse.urlencode({"file": "bench/" + file}))
        listed = sorted(f["path"] for f in json.loads(conn.getresponse().read())["files"])
        conn.close()
        # A stored name whose bytes happen to be valid UTF-8 is never changed:
        # it lists as those bytes read as UTF-8.
        expected_names, kept = [], 0
        for n in names:
            try:
                expected_names.append(n.encode(codec).decode("utf-8"))
                kept += n.encode(codec) != n.encode("utf-8")
            except UnicodeDecodeError:
                expected_names.append(n)
        ok = listed == sorted(expected_names)
        ref = uchardet_of(b"\n".join(n.encode(codec) for n in names))
        # Used as a detector, uchardet's answer would be taken when it names one of
        # the East Asian code pages, and CP437 otherwise.
        cjk = set().union(*(v for k, v in UCHARDET_RIGHT.items() if k != "cp437"))
        ref_ok = ref.upper() in UCHARDET_RIGHT[expected] or (expected == "cp437" and ref.upper() not in cjk)
        right += ok
        ref_right += ref_ok
        rows.append((language, file, len(names), kept, expected, "right" if ok else "WRONG", ref,
                     "right" if ref_ok else "wrong"))
    print(f"{'language':<22} {'archive':<20} {'names':>5} {'UTF-8':>5}  {'code page':<9} {'cratelens':<9}  uchardet")
    for r in rows:
        print(f"{r[0]:<22} {r[1]:<20} {r[2]:>5} {r[3]:>5}  {r[4]:<9} {r[5]:<9}  {r[6]} ({r[7]})")
    print("(UTF-8: names whose stored bytes happen to be valid UTF-8, kept as they are)")
    print(f"archives right: cratelens {right}/{len(rows)}, uchardet {ref_right}/{len(rows)}")
    return right == len(rows)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        sys.exit(0 if check(sys.argv[2]) else 1)
