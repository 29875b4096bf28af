// Our RAR header reader against lsar, the reference: on every sample and on
// archives made here with every header feature the reader handles, both give
// the same entries (name, size, directory flag, time, mode, encryption and the
// index unar is called with). Then the reader's own edges: damaged and hostile
// headers, volume sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "archive/rar/child_process.hpp"
#include "archive/rar/rar_headers.hpp"
#include "archive/rar/rar_volumes.hpp"
#include "common/time.hpp"
#include "support/expect_ok.hpp"
#include "support/files.hpp"
#include "support/rar4_writer.hpp"
#include "support/lsar_reference.hpp"
#include "support/rar5_writer.hpp"

using namespace cratelens;
using namespace cratelens::testing;
namespace fs = std::filesystem;

namespace {

// A std::string rather than the bare macro, so that the tests can build paths from it with +.
const std::string kFixtures = CRATELENS_FIXTURES_DIR;

// Gives a test its own directory and a fixed time zone, and puts both back afterwards. A test that
// leaves archives in `dir_` gets them compared with lsar once more at the end, so whatever should
// stay out of that comparison has to be removed by the test itself.
class RarHeadersTest : public ::testing::Test {
protected:
    // The process id keeps test processes running at the same time apart, and the test name keeps
    // the tests of one process apart.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("rar-headers-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that died before its TearDown may have left a directory
        // of the same name. Its files would otherwise be taken for this test's own.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The text getenv points to may change with the next setenv, so it is copied before TZ is
        // overwritten. An unset TZ is kept as nullopt, apart from one set to an empty string,
        // because TearDown has to unset it again in the first case.
        const char* tz = std::getenv("TZ");
        savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        // Local time away from UTC, so a RAR 5 instant shown in UTC would be caught.
        ::setenv("TZ", "Asia/Shanghai", 1);
        ::tzset();
    }
    void TearDown() override {
        // This has to come before the other two steps: the comparison needs the files still in
        // place and the zone that SetUp chose.
        expectListingsUnderMatchLsar(dir_);
        fs::remove_all(dir_);
        if (savedTz_) ::setenv("TZ", savedTz_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    // The stream is a temporary, so it is closed at the end of its statement and the bytes are in
    // the file before the path is handed back. Binary mode keeps them unchanged.
    std::string write(const std::string& name, const std::string& bytes) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    // Pairs names and volumes by index. The count check also pins how many volumes the writer
    // made: if a change in the entries gave six volumes for five names, nothing would be written.
    // The assertion leaves only this helper, which has to return void for it, and the calling test
    // runs on.
    void writeSet(const std::vector<std::string>& names, const std::vector<std::string>& volumes) {
        ASSERT_EQ(names.size(), volumes.size());
        for (size_t i = 0; i < names.size(); ++i) write(names[i], volumes[i]);
    }

    fs::path dir_;
    std::optional<std::string> savedTz_;
};

// Generated archives, each with the features it exercises. Their names hold no
// digits: lsar takes files whose names differ only in a number for volumes of one set.
std::vector<std::pair<std::string, std::string>> generatedArchives() {
    // A pair is a file name and the whole archive as bytes. Fields an entry doesn't set keep the
    // writer's defaults, so what is spelled out is what that entry is about.
    std::vector<std::pair<std::string, std::string>> out;
    const std::string text = "some text\n";
    // Attributes here are Unix modes in octal with the file type on top: 040755 is a directory
    // with 0755, 0100751 a regular file with 0751, and 0104755 a regular file with the setuid bit
    // 04000 beside 0755.
    out.push_back({"old-unix.rar", rar4Archive({
                                        {.name = "docs", .isDir = true, .attributes = 040755},
                                        {.name = "docs/a.txt", .data = text},
                                        {.name = "run.sh", .data = "#!/bin/sh\n", .attributes = 0100751},
                                        {.name = "empty.txt"},
                                        {.name = "setuid", .data = "x", .attributes = 0104755},
                                    })});
    // With hosts 0 and 2 the attributes are DOS bits: 0x21 is archive (0x20) plus read-only
    // (0x01), 0x26 is archive, system (0x04) and hidden (0x02), and 0x10 is a directory. OLDDIR
    // leaves `isDir` at its default, so attribute 0x10 is what marks it as a directory. The
    // mac.txt entry has a Unix mode again.
    out.push_back({"old-windows.rar",
                   rar4Archive({
                       {.name = "Dir\\Sub", .isDir = true, .hostOs = 2, .attributes = 0x10},
                       {.name = "Dir\\Sub\\read only.txt", .data = text, .hostOs = 2, .attributes = 0x21},
                       {.name = "Dir\\hidden.sys", .data = text, .hostOs = 2, .attributes = 0x26},
                       {.name = "dos.txt", .data = text, .hostOs = 0, .attributes = 0x20, .version = 20},
                       {.name = "OLDDIR", .hostOs = 0, .attributes = 0x10, .version = 15},
                       {.name = "os2.txt", .data = text, .hostOs = 1, .attributes = 0x01},
                       {.name = "mac.txt", .data = text, .hostOs = 4, .attributes = 0100644},
                   })});
    // These names strain different parts of the name decoding: a long ASCII run between Japanese
    // characters, letters that fit in Latin-1, an emoji beyond U+FFFF that takes two UTF-16 units,
    // an OEM name that differs from the Unicode one, a name held as UTF-8 only, and one with
    // nothing but ASCII.
    out.push_back({"old-unicode.rar",
                   rar4Archive({
                       {.name = "文档/报告.txt", .data = text, .unicode = true},
                       {.name = "テスト/abcdefghijklmnopqrsテスト.txt", .data = text, .unicode = true},
                       {.name = "naïve café.txt", .data = text, .unicode = true},
                       {.name = "emoji 😀.txt", .data = text, .unicode = true},
                       {.name = "mixed Ωmega and ASCII.txt", .data = text, .unicode = true,
                        .oemName = std::string("mixed ?mega and ASCII.txt")},
                       {.name = "utf8 only ü.txt", .data = text, .unicode = true, .utf8Only = true},
                       {.name = "plain.txt", .data = text, .unicode = true},
                   })});
    // huge.bin claims 5 << 30 = 5368709120 bytes, more than the 4294967295 that 32 bits can hold,
    // so its size comes out right only if the high half is read too. It has a compression method
    // because its six packed bytes could not be the stored form of that size. The all.txt entry
    // puts the optional fields behind one another, where a wrong length for one would shift the
    // next.
    out.push_back({"old-fields.rar",
                   rar4Archive({
                       {.name = "large.bin", .data = text, .large = true},
                       {.name = "huge.bin", .data = "packed", .large = true, .method = 0x33,
                        .unpackedSize = 5ull << 30},
                       {.name = "exttime.txt", .data = text, .extTime = true},
                       {.name = "salted.txt", .data = text, .salt = true, .encrypted = true},
                       {.name = "all.txt", .data = text, .unicode = true, .large = true, .extTime = true,
                        .salt = true},
                       {.name = "locked.txt", .data = text, .encrypted = true},
                   },
                               {.serviceBlock = true})});
    // A DOS time has seven bits for the year and counts seconds in twos, so 1980 and 2107 at
    // 23:59:58 are its two ends. The all-high.txt entry fills the time fields: 31 hours, 63
    // minutes and 62 seconds on 31 December 1990 carry over to 08:04:02 on 1 January 1991.
    out.push_back({"old-times.rar",
                   rar4Archive({
                       {.name = "epoch.txt", .data = "a", .time = dosTime(1980, 1, 1, 0, 0, 0)},
                       {.name = "last.txt", .data = "a", .time = dosTime(2107, 12, 31, 23, 59, 58)},
                       {.name = "leap.txt", .data = "a", .time = dosTime(2024, 2, 29, 12, 0, 0)},
                       {.name = "zero.txt", .data = "a", .time = 0},
                       // Fields out of range carry into the next ones (month 0 counts as
                       // January, months past 12 as 31 days long).
                       {.name = "month-zero.txt", .data = "a", .time = dosTime(1990, 0, 5, 1, 1, 2)},
                       {.name = "month-fifteen.txt", .data = "a", .time = dosTime(1990, 15, 5, 1, 1, 2)},
                       {.name = "february-thirty.txt", .data = "a", .time = dosTime(1990, 2, 30, 1, 1, 2)},
                       {.name = "all-high.txt", .data = "a", .time = dosTime(1990, 12, 31, 31, 63, 62)},
                   })});
    // Compressed entries, one claiming to continue a solid stream that has not begun.
    out.push_back({"old-solid.rar",
                   rar4Archive({
                       {.name = "stored.txt", .data = text},
                       {.name = "orphan-solid.bin", .data = "zz", .method = 0x33, .extraFlags = 0x10,
                        .unpackedSize = 100},
                       {.name = "first.bin", .data = "zz", .method = 0x33, .unpackedSize = 100},
                       {.name = "second.bin", .data = "zz", .method = 0x33, .extraFlags = 0x10,
                        .unpackedSize = 100},
                   })});
    // FILETIME values count 100 ns steps from 1601, so 133000000000000000 is 13300000000 s, or
    // 1655526400 in Unix time, in June 2022. The before-unix.txt value lies half a second off a
    // whole one at about -1644473599.5, where cutting towards zero and rounding down give
    // different seconds.
    out.push_back({"new-fields.rar",
                   rar5Archive({
                                   {.name = "docs", .isDir = true, .attributes = 040755},
                                   {.name = "docs/a.txt", .data = text},
                                   {.name = "win\\name.txt", .data = text, .hostOs = 0, .attributes = 0x21},
                                   {.name = "win dir", .isDir = true, .hostOs = 0, .attributes = 0x10},
                                   {.name = "no-time.txt", .data = text, .mtime = std::nullopt},
                                   {.name = "filetime.txt", .data = text, .mtime = std::nullopt,
                                    .fileTime = 133000000000000000ull},
                                   // Fractions of a second are dropped as unar drops them,
                                   // in floating point; past the year 9999 a time is unset.
                                   {.name = "fraction-high.txt", .data = text, .fileTime = 133000000009999999ull},
                                   {.name = "fraction-half.txt", .data = text, .fileTime = 133000000005000000ull},
                                   {.name = "before-unix.txt", .data = text, .fileTime = 100000000005000000ull},
                                   {.name = "filetime-zero.txt", .data = text, .fileTime = 0ull},
                                   {.name = "filetime-max.txt", .data = text, .fileTime = ~0ull},
                                   {.name = "unix-extra.txt", .data = text, .extraUnixTime = 1600000000u},
                                   {.name = "encrypted.txt", .data = text, .encrypted = true},
                                   {.name = "link", .data = "", .linkTarget = "docs/a.txt"},
                                   {.name = "unknown-size.txt", .data = text, .sizeUnknown = true},
                                   {.name = "文档/报告 😀.txt", .data = text},
                               },
                               {.serviceBlock = true})});
    return out;
}

TEST_F(RarHeadersTest, SamplesListAsLsarListsThem) {
    // The iterator does not go into subdirectories, and the extension check passes over other
    // files kept beside the samples.
    for (const auto& e : fs::directory_iterator(kFixtures + "/rar"))
        if (e.path().extension() == ".rar") expectSameAsLsar(e.path().string());
    // These two are not compared with lsar: our reader has to answer them with an error instead of
    // a list.
    for (const char* hostile : {"rar4-header-walk-loop.rar", "rar5-header-walk-loop.rar"})
        EXPECT_FALSE(ourListing(kFixtures + "/hostile/" + hostile)) << hostile;
}

TEST_F(RarHeadersTest, GeneratedArchivesListAsLsarListsThem) {
    for (const auto& [name, bytes] : generatedArchives()) expectSameAsLsar(write(name, bytes));
}

}  // namespace

namespace {

// Every entry of the archive at `path` read through the reader: name -> data.
Result<std::map<std::string, std::string>> readEverything(const std::string& path) {
    // Goes through the same three steps as a real extraction: open the file, open a reader on its
    // volume set, then alternate `next` and `openData`. The first error ends it, and the entries
    // read so far are dropped.
    auto file = safeOpenFile(path);
    if (!file) return file.takeError();
    // Declared before the reader that is opened on it, so it is destroyed after the reader.
    RarVolumeSet volumes(std::move(file).value());
    auto reader = openRarReader(volumes);
    if (!reader) return reader.takeError();
    std::map<std::string, std::string> out;
    for (;;) {
        auto next = (*reader)->next();
        if (!next) return next.takeError();
        // There are three outcomes: a failed result is an error, a result holding nothing is the
        // end of the archive, and anything else is an entry.
        if (!*next) return out;
        if ((*next)->isDir) continue;
        auto data = (*reader)->openData();
        if (!data) return data.takeError();
        std::string bytes;
        char buf[4096];
        for (;;) {
            auto n = (*data)->read(buf);
            // The entry's name goes in front, since one archive holds several entries and the
            // message alone might not tell which one failed.
            if (!n) return Error((*next)->name + ": " + n.error().message());
            if (*n == 0) break;
            bytes.append(buf, *n);
        }
        // An entry without data still gets a key with an empty string, so it can be told from one
        // that was not listed. If a name comes twice, the later data wins.
        out[(*next)->name] = bytes;
    }
}

// The sizes are chosen for volumes of 16 data bytes. long.txt has 36 bytes and splits 16 + 16 + 4;
// short.txt adds 5 to volume 3, which leaves 7 for folder/spans.txt; its 30 bytes split 7 + 16 +
// 7; tail.txt adds 3 to volume 5. The total of 74 bytes thus makes five volumes, and the tests
// rely on that count and on where entries start.
std::vector<Rar4Entry> setEntries4() {
    return {{.name = "long.txt", .data = "0123456789abcdefghijklmnopqrstuvwxyz"},
            {.name = "short.txt", .data = "short"},
            {.name = "folder", .isDir = true, .attributes = 040755},
            {.name = "folder/spans.txt", .data = "this one runs over two volumes"},
            {.name = "tail.txt", .data = "end"}};
}

// Derived from the RAR 4 list so that one set of expected names and data serves both formats. Only
// these four fields are carried over; the rest, the time among them, stay at the RAR 5 writer's
// defaults.
std::vector<Rar5Entry> setEntries5() {
    std::vector<Rar5Entry> out;
    for (const auto& e : setEntries4())
        out.push_back({.name = e.name, .data = e.data, .isDir = e.isDir, .attributes = e.attributes});
    return out;
}

// Covers both ways of naming volumes, .partN.rar and .rar followed by .r00, and part numbers with
// one and with two digits. Only the first volume's path is passed on, so the others have to be
// found from its name.
TEST_F(RarHeadersTest, VolumeSetsListAndReadWhole) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> volumes;
    } cases[] = {
        {{"set.part1.rar", "set.part2.rar", "set.part3.rar", "set.part4.rar", "set.part5.rar"},
         rar4Volumes(setEntries4(), 16)},
        {{"old.rar", "old.r00", "old.r01", "old.r02", "old.r03"}, rar4Volumes(setEntries4(), 16, false)},
        {{"five.part01.rar", "five.part02.rar", "five.part03.rar", "five.part04.rar", "five.part05.rar"},
         rar5Volumes(setEntries5(), 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names[0]);
        writeSet(c.names, c.volumes);
        const std::string first = (dir_ / c.names[0]).string();
        expectSameAsLsar(first);
        auto all = readEverything(first);
        ASSERT_OK(all);
        // Directories are left out because `readEverything` skips them. Comparing whole maps also
        // catches an entry too many, not just wrong data.
        std::map<std::string, std::string> expected;
        for (const auto& e : setEntries4())
            if (!e.isDir) expected[e.name] = e.data;
        EXPECT_EQ(*all, expected);
    }
}

TEST_F(RarHeadersTest, LaterVolumeListsWhatStartsInIt) {
    // 16 bytes of data a volume: long.txt fills volumes 1 to 3, short.txt and
    // the start of folder/spans.txt lie in volume 3, whose end lies in volume 5.
    for (bool rar5 : {false, true}) {
        SCOPED_TRACE(rar5 ? "RAR 5" : "RAR 4");
        auto volumes = rar5 ? rar5Volumes(setEntries5(), 16) : rar4Volumes(setEntries4(), 16);
        std::vector<std::string> names;
        for (size_t i = 0; i < volumes.size(); ++i) names.push_back("later.part" + std::to_string(i + 1) + ".rar");
        writeSet(names, volumes);
        // Index 2 is part 3. The last 4 bytes of long.txt are in it, but that entry starts in
        // volume 1 and so must not be listed. tail.txt starts in volume 5 and is listed, because
        // the walk goes on from the given volume to the end of the set.
        auto listed = ourListing((dir_ / names[2]).string());
        ASSERT_OK(listed);
        std::vector<std::string> got;
        for (const auto& e : *listed) got.push_back(e.name);
        EXPECT_EQ(got, (std::vector<std::string>{"short.txt", "folder", "folder/spans.txt", "tail.txt"}));
        auto all = readEverything((dir_ / names[2]).string());
        ASSERT_OK(all);
        // Indexing adds an empty string for a name that is absent, so a missing entry shows up as
        // a mismatch.
        EXPECT_EQ((*all)["folder/spans.txt"], "this one runs over two volumes");
        EXPECT_EQ((*all)["tail.txt"], "end");
        // The second round uses the same names. Clearing them also keeps these sets out of the
        // comparison in TearDown.
        for (const auto& n : names) fs::remove(dir_ / n);
    }
}

TEST_F(RarHeadersTest, MissingVolumeIsNamed) {
    for (bool rar5 : {false, true}) {
        auto volumes = rar5 ? rar5Volumes(setEntries5(), 16) : rar4Volumes(setEntries4(), 16);
        // Index 3 is part 4, which is left out while part 5 is there: a gap in the middle, not a
        // set that stops early.
        for (size_t i = 0; i < volumes.size(); ++i)
            if (i != 3) write("gap.part" + std::to_string(i + 1) + ".rar", volumes[i]);
        auto listed = ourListing((dir_ / "gap.part1.rar").string());
        ASSERT_FALSE(listed);
        EXPECT_TRUE(listed.error().message().starts_with("missing volume gap.part4.rar: ")) << listed.error().message();
        // The entries before the gap can still be read.
        auto file = safeOpenFile((dir_ / "gap.part1.rar").string());
        // The listing above fails as a whole, so the walker is used directly to show that the
        // error comes only when the walk reaches the gap. long.txt ends in volume 3, one before
        // it.
        ASSERT_OK(file);
        RarVolumeSet set(std::move(file).value());
        auto walker = openRarHeaderWalker(set);
        ASSERT_OK(walker);
        auto first = (*walker)->next();
        ASSERT_TRUE(first && *first);
        EXPECT_EQ((*first)->entry.name, "long.txt");
        // The part that was not written is in this loop as well; fs::remove just returns false for
        // a file that does not exist.
        for (size_t i = 0; i < volumes.size(); ++i) fs::remove(dir_ / ("gap.part" + std::to_string(i + 1) + ".rar"));
    }
}

// Needs no fixture, as only names are worked out and no file is touched.
TEST(RarVolumeNamesTest, NextNames) {
    struct Case {
        const char* name;
        // Picks the scheme. True counts up the number after "part"; false goes from .rar to .r00,
        // then up to .r99 and on to .s00.
        bool newNumbering;
        const char* next;  // "" for none
    } cases[] = {
        {"a.part1.rar", true, "a.part2.rar"},   {"a.part09.rar", true, "a.part10.rar"},
        {"a.part99.rar", true, ""},             {"A.PART1.RAR", true, "A.PART2.RAR"},
        {"set2024.part001.rar", true, "set2024.part002.rar"}, {"1.rar", true, ""},
        {"a.rar", true, ""},                    {"a.rar", false, "a.r00"},
        {"A.RAR", false, "A.R00"},              {"a.r00", false, "a.r01"},
        {"a.r99", false, "a.s00"},              {"a.s99", false, ""},
        {"a.zip", false, ""},
    };
    // The rows fix these rules: the width of the number stays, so part09 becomes part10 but part99
    // has no successor; the case of the letters stays; digits elsewhere, as in set2024, are left
    // alone; and a name without a part number has no next one under the new scheme.
    for (const auto& c : cases) {
        auto next = nextRarVolumeName(c.name, c.newNumbering);
        EXPECT_EQ(next.value_or(""), c.next) << c.name;
    }
}

}  // namespace

namespace {

// Lowest byte first, so le(0x1234, 2) gives 34 12. Higher bytes that do not fit are dropped.
// `bytes` must be at most 8, since a shift by 64 or more is undefined.
std::string le(std::uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

// Seven bits a byte, lowest first, with 0x80 set while more follow: 300 becomes AC 02. The loop
// tests at its end so that 0 still gives one byte, 00.
std::string vintBytes(std::uint64_t v) {
    std::string out;
    do {
        unsigned char b = v & 0x7f;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
    return out;
}

// A RAR 4 block with a sound CRC whatever its size field says.
std::string rar4Block(unsigned type, unsigned flags, const std::string& rest, std::optional<unsigned> size = {}) {
    // The true size is 7 + rest: two bytes of CRC, one of type, two of flags and two of size. A
    // file header with the 5-byte name has 30 bytes after those, which makes 37.
    std::string h = std::string(1, static_cast<char>(type)) + le(flags, 2) + le(size.value_or(7 + rest.size()), 2) + rest;
    // The CRC is the low half of a CRC-32 over everything after the CRC field itself. It includes
    // the false size, so a case is not turned away for its checksum before the field under test is
    // looked at.
    return le(crc32Of(h) & 0xffff, 2) + h;
}

// The fixed fields of a RAR 4 file header, then the name.
std::string rar4FileFields(std::uint32_t packSize, std::uint32_t nameSize, const std::string& name,
                           const std::string& high = "") {
    // The fixed part is 25 bytes. `nameSize` is passed apart from `name` so that it can lie, and
    // `high` stands where the two upper size halves go, between the attributes and the name.
    return le(packSize, 4) + le(1, 4) + le(3, 1) + le(0, 4) + le(0, 4) + le(29, 1) + le(0x30, 1) + le(nameSize, 2) +
           le(0100644, 4) + high + name;
}

// A RAR 5 block with a sound CRC; `sized`, when given, is the header size field
// as bytes in place of the body's true size.
std::string rar5Block(const std::string& body, std::optional<std::string> sized = {}) {
    // The CRC covers the size bytes as written, false or not, and the whole body.
    const std::string size = sized.value_or(vintBytes(body.size()));
    return le(crc32Of(size + body), 4) + size + body;
}

std::string rar5FileBody(const std::string& headFields, const std::string& fileFields) {
    // The 2 is the header type for a file. `headFields` starts with the header flags, followed by
    // the sizes those flags announce: flag 1 an extra area, flag 2 data.
    return vintBytes(2) + headFields + fileFields;
}

TEST_F(RarHeadersTest, HostileHeadersEndQuicklyWithTheirError) {
    // Both prefixes stop before an end block, so the block a case appends is the next one the walk
    // meets. The RAR 5 archive has no such option here and is cut where its second block starts.
    const std::string rar4 = rar4Archive({}, {.endBlock = false});
    const std::string rar5 = rar5Archive({}).substr(0, rar5BlockOffsets({})[1]);
    const std::string name = "a.txt";
    // The fields after a RAR 5 file header's flags: file flags (CRC present),
    // unpacked size, attributes, CRC, compression, host, name.
    auto rar5Fields = [&](const std::string& nameLength) {
        // The length comes in ready encoded, so a case can claim 200 bytes for a name of 5.
        return vintBytes(0x04) + vintBytes(1) + vintBytes(0644) + le(0, 4) + vintBytes(0) + vintBytes(1) + nameLength + name;
    };
    // All ten bytes have the continuation bit set, so the number has no last byte, and its 70 bits
    // are more than 64 can hold.
    const std::string overflow(10, '\xff');
    // A case breaks one thing and leaves the rest well formed. Type 0x74 is a file header; flag
    // 0x8000 says a data size follows and 0x0100 that the upper size halves do. RAR 4 sizes 0 and
    // 6 are below the 7 fixed bytes, and a walk stepping by 0 would stay in place. The 64-bit case
    // has the data size 0xffffffff00000000, which is negative when taken as signed. For RAR 5, 3
    // << 20 is over the 2 MiB limit, while 1 << 20 is within it but runs past the file.
    struct Case {
        const char* what;
        std::string bytes;
        // A part of the message, not the whole, so the wording around it may change.
        const char* error;
    } cases[] = {
        {"rar4 header size 0", rar4 + rar4Block(0x74, 0x8000, rar4FileFields(0, 5, name), 0), "impossible size"},
        {"rar4 header size 6", rar4 + rar4Block(0x74, 0x8000, rar4FileFields(0, 5, name), 6), "impossible size"},
        {"rar4 header size past the end", rar4 + rar4Block(0x74, 0x8000, rar4FileFields(0, 5, name), 0xffff),
         "ends inside a header"},
        {"rar4 cut inside a header", rar4 + rar4Block(0x74, 0x8000, rar4FileFields(0, 5, name)).substr(0, 20),
         "ends inside a header"},
        {"rar4 data past the end", rar4 + rar4Block(0x74, 0x8000, rar4FileFields(1000, 5, name)) + "x",
         "ends inside an entry's data"},
        {"rar4 64-bit data size", rar4 + rar4Block(0x74, 0x8100, rar4FileFields(0, 5, name, le(~0u, 4) + le(0, 4))),
         "ends inside an entry's data"},
        {"rar4 name past the header", rar4 + rar4Block(0x74, 0x8000, rar4FileFields(0, 0xffff, name)), "malformed"},
        {"rar4 file header too short", rar4 + rar4Block(0x74, 0x8000, std::string(10, '\0')), "malformed"},
        {"rar4 64-bit sizes missing", rar4 + rar4Block(0x74, 0x8100, rar4FileFields(0, 0, "")), "malformed"},
        {"rar4 long block too short", rar4 + rar4Block(0x79, 0x8000, "ab"), "malformed"},
        {"rar5 header size 0", rar5 + rar5Block("xxxx", vintBytes(0)), "impossible size"},
        {"rar5 header size over 2 MiB", rar5 + rar5Block("xxxx", vintBytes(3u << 20)), "impossible size"},
        {"rar5 header size vint too long", rar5 + rar5Block("xxxx", overflow), "impossible size"},
        {"rar5 header size past the end", rar5 + rar5Block("xxxx", vintBytes(1u << 20)), "ends inside a header"},
        {"rar5 data past the end",
         rar5 + rar5Block(rar5FileBody(vintBytes(2) + vintBytes(1000), rar5Fields(vintBytes(5)))),
         "ends inside an entry's data"},
        {"rar5 data size overflows", rar5 + rar5Block(vintBytes(2) + vintBytes(2) + overflow),
         "malformed"},
        {"rar5 name past the header", rar5 + rar5Block(rar5FileBody(vintBytes(0), rar5Fields(vintBytes(200)))),
         "malformed"},
        {"rar5 extra area larger than the header",
         rar5 + rar5Block(rar5FileBody(vintBytes(1) + vintBytes(500), rar5Fields(vintBytes(5)))),
         "malformed"},
        {"rar5 extra record of size 0",
         rar5 + rar5Block(rar5FileBody(vintBytes(1) + vintBytes(1), rar5Fields(vintBytes(5)) + vintBytes(0))),
         "malformed"},
        {"rar5 file flags overflow", rar5 + rar5Block(rar5FileBody(vintBytes(0), overflow)), "malformed"},
    };
    std::vector<std::pair<std::string, const char*>> all;
    for (const auto& c : cases) all.push_back({write(std::string("case-") + std::to_string(all.size()) + ".rar", c.bytes), c.error});
    for (const char* hostile : {"rar4-header-walk-loop.rar", "rar5-header-walk-loop.rar", "rar4-lsar-spins-stderr-flood.rar"})
        all.push_back({kFixtures + "/hostile/" + hostile, ""});
    for (size_t i = 0; i < all.size(); ++i) {
        // The stored samples come after the generated cases in `all`, so an index past the end of
        // `cases` has no description and is labelled with its path.
        SCOPED_TRACE(i < std::size(cases) ? cases[i].what : all[i].first.c_str());
        const auto start = std::chrono::steady_clock::now();
        auto listed = ourListing(all[i].first);
        ASSERT_FALSE(listed);
        EXPECT_NE(listed.error().message().find(all[i].second), std::string::npos) << listed.error().message();
        // The error alone is not enough: a reader that takes very many tiny steps before giving up
        // would pass the checks above. The steady clock does not move when the system time is set.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

TEST_F(RarHeadersTest, EncryptedHeadersAndNonArchivesAreRefusedAtSetUp) {
    // Stops once the walker is open and asks for no entry, so an error has to come from opening. A
    // Status is the other way round from a Result: it is true when it holds an error.
    auto setUp = [&](const std::string& path) -> Status {
        auto file = safeOpenFile(path);
        if (!file) return file.takeError();
        RarVolumeSet volumes(std::move(file).value());
        auto walker = openRarHeaderWalker(volumes);
        if (!walker) return walker.takeError();
        return Ok;
    };
    // A self-extracting RAR 5 archive, which lsar does not look into (and so not named .rar here).
    const std::string sfx = std::string(70000, 'M') + rar5Archive({{.name = "in-sfx.txt", .data = "x"}});
    // The files are written while this array is being filled, so they exist before the loop
    // starts, and sfx.exe is still there for the listing after it.
    struct Case {
        std::string path;
        const char* error;  // "" for none
    } cases[] = {
        {kFixtures + "/rar/rar_encryption_header.rar", "headers are encrypted"},
        {write("enc5.rar", rar5Archive({{.name = "a", .data = "b"}}, {.encryptedHeaders = true})), "headers are encrypted"},
        {write("junk.rar", std::string(5000, 'j')), "not a RAR archive"},
        {write("short.rar", "Rar!"), "not a RAR archive"},
        {write("sfx.exe", sfx), ""},
    };
    for (const auto& c : cases) {
        Status err = setUp(c.path);
        if (*c.error == 0) {
            EXPECT_OK(err) << c.path;
        } else {
            ASSERT_TRUE(err) << c.path;
            EXPECT_NE(err->message().find(c.error), std::string::npos) << err->message();
        }
    }
    // That the walker opens does not show it started at the right place. The listing does: it has
    // to find the entry behind the padding.
    auto sfxListed = ourListing((dir_ / "sfx.exe").string());
    ASSERT_OK(sfxListed);
    // Has to stop the test on failure, as the next line reads element 0.
    ASSERT_EQ(sfxListed->size(), 1u);
    EXPECT_EQ((*sfxListed)[0].name, "in-sfx.txt");
}

}  // namespace
