// Legacy code pages of entry names: decoding, the choice of an archive's code
// page, and the ZIP Unicode Path field.
#include <gtest/gtest.h>
#include <iconv.h>
#include <isa-l/crc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/names/code_page.hpp"
#include "archive/names/code_page_detector.hpp"
#include "archive/names/legacy_names.hpp"
#include "archive/formats.hpp"
#include "archive/zip/zip_unicode_path.hpp"
#include "support/drain.hpp"
#include "support/rar4_writer.hpp"
#include "support/temp_dir.hpp"

using namespace cratelens;

namespace {

// UTF-8 text in another character set, through iconv.
std::string encoded(const std::string& utf8, const char* charset) {
    iconv_t cd = ::iconv_open(charset, "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
    // Four output bytes for each input byte, plus four, leave iconv ample room. It advances the
    // pointers and lowers outLeft as it writes, so the resize below keeps just the bytes produced.
    std::string out(utf8.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size(), outLeft = out.size();
    char* to = out.data();
    EXPECT_NE(::iconv(cd, &in, &inLeft, &to, &outLeft), static_cast<size_t>(-1)) << utf8 << " in " << charset;
    ::iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

// An empty optional means the bytes are not text in that code page. A name that ends inside a
// character must give that, not the part decoded so far: D5 D5 C6 holds one whole GB18030
// character and a lone lead byte, and the whole decode is refused.
TEST(CodePageDecoder, DecodesWholeCharactersOnly) {
    struct Case {
        CodePage page;
        std::string bytes;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {CodePage::Gb18030, "\xd5\xd5\xc6\xac.jpg", "照片.jpg"},
        {CodePage::Gb18030, "\xd5\xd5\xc6", std::nullopt},  // cut inside a character
        {CodePage::ShiftJis, "\x95\x5c\x8e\xa6.txt", "表示.txt"},  // the second byte is "\"
        {CodePage::ShiftJis, "\x83\x5c\x83\x74\x83\x67", "ソフト"},
        {CodePage::ShiftJis, "\x81", std::nullopt},
        {CodePage::Big5, "\xa4\xa4\xa4\xe5", "中文"},
        {CodePage::Korean, "\xbb\xe7\xc1\xf8", "사진"},
        {CodePage::Cp437, "Caf\x82 \x99lf\x84sser", "Café Ölfässer"},
    };
    for (const Case& c : cases) {
        CodePageDecoder decoder(c.page);
        EXPECT_EQ(decoder.decode(c.bytes), c.text) << codePageName(c.page) << " " << c.bytes;
    }
}

TEST(CodePageNames, CommonNamesAnyCase) {
    EXPECT_EQ(codePageNamed("GBK"), CodePage::Gb18030);
    EXPECT_EQ(codePageNamed("Shift_JIS"), CodePage::ShiftJis);
    EXPECT_EQ(codePageNamed("euc-kr"), CodePage::Korean);
    EXPECT_EQ(codePageNamed("cp950"), CodePage::Big5);
    EXPECT_EQ(codePageNamed("IBM437"), CodePage::Cp437);
    EXPECT_EQ(codePageNamed("latin1"), std::nullopt);
    // Each page's own name must lead back to the same page, so a page added to kCodePages needs a
    // name that codePageNamed accepts.
    for (CodePage page : kCodePages) EXPECT_EQ(codePageNamed(codePageName(page)), page);
}

// Encodes every name into the charset first, so the detector sees the raw bytes an archive would
// store, then asks for one choice over all of them.
CodePage detected(const std::vector<std::string>& names, const char* charset) {
    CodePageDetector detector;
    for (const std::string& n : names) detector.add(encoded(n, charset));
    return detector.choose();
}

// Each code page is tried with several names and also with a single short one. "说明.txt" in GBK
// gives the detector only four bytes beyond ASCII to decide from.
TEST(CodePageDetector, FindsEachLanguagesCodePage) {
    struct Case {
        const char* charset;
        CodePage page;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"GBK", CodePage::Gb18030, {"照片/2023年春节/全家福.jpg", "文档/工作报告.docx", "新建文件夹/"}},
        {"GBK", CodePage::Gb18030, {"说明.txt"}},
        {"CP932", CodePage::ShiftJis, {"写真/旅行/京都.jpg", "表示.txt", "ソフト/設定.ini"}},
        {"CP932", CodePage::ShiftJis, {"資料.pdf"}},
        {"BIG5", CodePage::Big5, {"相片/畢業典禮.jpg", "文件/會議記錄.txt", "音樂/周杰倫.mp3"}},
        {"BIG5", CodePage::Big5, {"報告.doc"}},
        {"CP949", CodePage::Korean, {"사진/제주도 여행/바다.jpg", "문서/회의록.hwp", "음악/노래.mp3"}},
        {"CP949", CodePage::Korean, {"사진.jpg"}},
        {"CP437", CodePage::Cp437, {"Ölfässer.txt", "Café/Menü.pdf", "Résumé.doc", "Müller.jpg"}},
        {"CP437", CodePage::Cp437, {"Señor.txt"}},
        {"CP437", CodePage::Cp437, {"Año nuevo.jpg"}},
        {"CP437", CodePage::Cp437, {"Müller.pdf"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codePageName(detected(c.names, c.charset)), codePageName(c.page)) << c.names.front();
}

// Bytes that are text in two code pages take the one their archive's other
// names point to.
TEST(CodePageDetector, AmbiguousNameFollowsTheOtherNames) {
    const std::string both = encoded("中文.txt", "BIG5");
    // The test means something only if these Big5 bytes also decode as GB18030, so that is
    // asserted before the detectors are compared.
    ASSERT_TRUE(CodePageDecoder(CodePage::Gb18030).decode(both));
    CodePageDetector simplified, traditional;
    for (const char* n : {"照片.jpg", "工作报告.docx", "会议纪要.txt"}) simplified.add(encoded(n, "GBK"));
    for (const char* n : {"相片.jpg", "會議記錄.txt", "畢業典禮.mp4"}) traditional.add(encoded(n, "BIG5"));
    // Both detectors get identical bytes here, so their different answers can come only from the
    // three names added before.
    simplified.add(both);
    traditional.add(both);
    EXPECT_EQ(simplified.choose(), CodePage::Gb18030);
    EXPECT_EQ(traditional.choose(), CodePage::Big5);
}

TEST(LegacyNameDecoder, DecodesMarkedNamesAndKeepsTheStoredBytes) {
    const std::vector<std::string> names = {encoded("照片/全家福.jpg", "GBK"), "plain.txt", encoded("说明.txt", "GBK")};
    int rawWalks = 0;
    // The decoder gets a way to start a walk over the raw names, not the names themselves. The
    // counter shows when it does so, and how often.
    LegacyNameDecoder decoder([&]() -> Result<std::unique_ptr<EntryWalk>> {
        ++rawWalks;
        // Stands in for an archive's entry walk. It keeps a reference to the names, which must
        // outlive it, and fills the one WalkEntry again on each next(), so a returned pointer
        // shows the current entry only until the following call. An empty optional marks the end.
        struct Walk final : EntryWalk {
            explicit Walk(const std::vector<std::string>& n) : names(n) {}
            Result<std::optional<const WalkEntry*>> next() override {
                if (i == names.size()) return std::optional<const WalkEntry*>();
                e.info.Path = names[i++];
                e.legacyName = e.info.Path != "plain.txt";
                return std::optional<const WalkEntry*>(&e);
            }
            // Entry data cannot be opened here, so the code page has to be chosen from names
            // alone.
            Result<std::unique_ptr<FileReader>> openData() override { return Error("no data"); }
            const std::vector<std::string>& names;
            size_t i = 0;
            WalkEntry e;
        };
        return std::unique_ptr<EntryWalk>(std::make_unique<Walk>(names));
    });
    WalkEntry plain;
    plain.info.Path = plain.info.Name = "plain.txt";
    ASSERT_TRUE(decoder.apply(plain).ok());
    EXPECT_EQ(plain.info.Path, "plain.txt");
    EXPECT_TRUE(plain.storedPath.empty());
    EXPECT_EQ(rawWalks, 0);  // no legacy name met yet, no code page chosen

    // apply() rewrites Path and Name to the decoded text and puts the original bytes in
    // storedPath. Both fields start out equal here, so they must also end up equal.
    for (const std::string& n : {names[0], names[2]}) {
        WalkEntry e;
        e.info.Path = e.info.Name = n;
        e.legacyName = true;
        ASSERT_TRUE(decoder.apply(e).ok());
        EXPECT_EQ(e.storedPath, n);
        EXPECT_EQ(e.info.Path, e.info.Name);
    }
    // Two legacy names were decoded but the archive was walked once: the code page chosen for the
    // first is kept for the second.
    EXPECT_EQ(rawWalks, 1);
    EXPECT_EQ(decoder.codePage(), CodePage::Gb18030);

    // A forced code page needs no walk; bytes it cannot decode fall back to CP437.
    setForcedCodePage(CodePage::ShiftJis);
    // This walk can only fail, so the right text below has to come from the forced code page.
    LegacyNameDecoder forced([]() -> Result<std::unique_ptr<EntryWalk>> { return Error("not walked"); });
    WalkEntry e;
    e.info.Path = e.info.Name = "\x95\x5c.txt";
    e.legacyName = true;
    ASSERT_TRUE(forced.apply(e).ok());
    EXPECT_EQ(e.info.Path, "表.txt");
    // 0x81 opens a two-byte Shift_JIS character, but 0x20 cannot be its second byte. In CP437 the
    // same two bytes are "ü" and a space.
    e.info.Path = e.info.Name = "\x81\x20.txt";
    ASSERT_TRUE(forced.apply(e).ok());
    EXPECT_EQ(e.info.Path, "ü .txt");
    // The forced page is set through a free function and outlasts both decoders, so it is cleared
    // for the tests that run later.
    setForcedCodePage(std::nullopt);
}

// Builds one ZIP extra field: id and body size as 16-bit little-endian numbers, then the body. Id
// 0x7075 is written as 75 70. The size must fit in 16 bits.
std::string field(std::uint16_t id, const std::string& body) {
    std::string f;
    f.push_back(static_cast<char>(id & 0xff));
    f.push_back(static_cast<char>(id >> 8));
    f.push_back(static_cast<char>(body.size() & 0xff));
    f.push_back(static_cast<char>(body.size() >> 8));
    return f + body;
}

// The body is a version byte, the CRC-32 with its lowest byte first, and the UTF-8 name. For
// "Ölfässer.txt", 14 bytes in UTF-8, the body is 1 + 4 + 14 = 19 bytes and the whole field 23.
std::string unicodePath(std::uint8_t version, std::uint32_t crc, const std::string& name) {
    std::string b(1, static_cast<char>(version));
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<char>((crc >> (8 * k)) & 0xff));
    return field(0x7075, b + name);
}

TEST(ZipUnicodePath, TakenOnlyWhenItMatchesTheStoredName) {
    const std::string stored = "?lf?sser.txt";
    // The checksum covers the stored name, not the Unicode one. It ties the field to the name it
    // was written for, so a field left over after a rename no longer matches.
    const std::uint32_t crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(stored.data()), stored.size());
    struct Case {
        std::string extra;
        std::optional<std::string> name;
    };
    // The cut case keeps 8 of 23 bytes: the header still promises a body of 19, but only 4 follow.
    // The name with a NUL gives its length explicitly, as a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {unicodePath(1, crc, "Ölfässer.txt"), "Ölfässer.txt"},
        {field(0x5455, "\x01\0\0\0\0") + unicodePath(1, crc, "Ölfässer.txt"), "Ölfässer.txt"},  // after another field
        {unicodePath(1, crc + 1, "Ölfässer.txt"), std::nullopt},   // the name was changed since
        {unicodePath(2, crc, "Ölfässer.txt"), std::nullopt},       // a version we do not know
        {unicodePath(1, crc, ""), std::nullopt},
        {unicodePath(1, crc, "\xd6lf\xe4sser.txt"), std::nullopt},  // not UTF-8
        {unicodePath(1, crc, std::string("a\0b", 3)), std::nullopt},
        {unicodePath(1, crc, "Ölfässer.txt").substr(0, 8), std::nullopt},  // cut short
        {field(0x7075, "\x01"), std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(unicodePathField(c.extra, stored), c.name) << c.extra.size();
}

// RAR 4 names without the Unicode flag, written by Windows with "\" between
// elements: decoded before the separators are read, so that a CP932
// character whose second byte is "\" stays whole.
TEST(Rar4LegacyNames, DecodedListedAndFound) {
    using cratelens::testing::Rar4Entry;
    const std::vector<std::string> names = {"ソフト\\設定.ini", "写真\\旅行\\京都.jpg", "表示.txt", "資料.pdf"};
    std::vector<Rar4Entry> entries;
    for (const std::string& n : names) entries.push_back({.name = encoded(n, "CP932"), .data = "data " + n, .hostOs = 2});
    entries.push_back({.name = "plain.txt", .data = "plain", .hostOs = 2});
    cratelens::testing::TempDir dir;
    const LocatedArchive archive = LocatedArchive::atDiskPath(dir.write("jp.rar", cratelens::testing::rar4Archive(entries)));

    auto listed = rarFormat().listFiles(archive);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    // The result holds an optional, so success and the presence of a listing are checked
    // separately before both are unwrapped below.
    ASSERT_TRUE(listed->has_value());
    std::vector<std::string> paths, lastElements;
    for (size_t i = 0; i < (*listed)->size(); ++i) {
        paths.push_back((**listed)[i].Path);
        lastElements.push_back((**listed)[i].Name);
    }
    // Sorting makes the comparison independent of the listing's order. "plain.txt" comes first
    // because ASCII bytes sort below the lead bytes of UTF-8 characters.
    std::sort(paths.begin(), paths.end());
    std::sort(lastElements.begin(), lastElements.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"plain.txt", "ソフト/設定.ini", "写真/旅行/京都.jpg", "表示.txt", "資料.pdf"}));
    EXPECT_EQ(lastElements, (std::vector<std::string>{"plain.txt", "京都.jpg", "表示.txt", "設定.ini", "資料.pdf"}));

    // By the listed name, or by the stored bytes ("/" between elements).
    for (const std::string& asked : {std::string("ソフト/設定.ini"), encoded("写真/旅行/京都.jpg", "CP932")}) {
        auto found = rarFormat().findEntry(archive, asked);
        ASSERT_TRUE(found.ok()) << found.error().message();
        auto data = (*found)->open();
        ASSERT_TRUE(data.ok()) << data.error().message();
        auto [bytes, err] = cratelens::testing::drain(**data);
        EXPECT_FALSE(err);
        // The plain entry holds just "plain", so this prefix shows that the lookup did not land on
        // it.
        EXPECT_TRUE(bytes.starts_with("data ")) << bytes;
        (void)(*data)->close();
    }
    auto found = rarFormat().findEntry(archive, encoded("資料.pdf", "CP932"));
    ASSERT_TRUE(found.ok());
    // Asked for by its stored bytes, the entry still reports the decoded path it is listed under.
    EXPECT_EQ((*found)->listedPath, "資料.pdf");
}

}  // namespace
