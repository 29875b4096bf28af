/*
 * Builds ZIP archives in memory, with header values that can be made false on request, and checks
 * how the reader and the handler on top of it treat them. Most tests take the same path: buildZip
 * turns a list of E records and an Opts into bytes, a TempDir puts them on disk, ZipReader::open
 * parses the directory, and openEntry yields a stream that drain empties into data plus an
 * optional error. Faults in the directory must surface at open, faults in the data only while
 * streaming. The later tests go through zipHandler and zipFormat, where a TestRequest records what
 * a client would receive. Error texts are compared word for word, so rewording a message in the
 * reader breaks tests here.
 */
#include <gtest/gtest.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "archive/formats.hpp"
#include "delivery/archive_handler.hpp"
#include "archive/zip/zip_reader.hpp"
#include "common/run_mode.hpp"
#include "support/drain.hpp"
#include "support/temp_dir.hpp"
#include "support/recording_channel.hpp"

// Designated initializers leave the other members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace cratelens;
using cratelens::testing::drain;
using cratelens::testing::TempDir;
using cratelens::testing::TestRequest;
namespace fs = std::filesystem;

namespace {

// ---- a small ZIP writer that can also lie ----

void put16(std::string& s, std::uint64_t v) {
    // ZIP integers are little-endian, so the low byte goes first: 0x5821 becomes 21 58. Bits above
    // the sixteenth are dropped silently.
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint64_t v) {
    // Low half first, which keeps the whole number little-endian; bits above 32 are cut off by the
    // masks.
    put16(s, v & 0xFFFF);
    put16(s, (v >> 16) & 0xFFFF);
}
void put64(std::string& s, std::uint64_t v) {
    put32(s, v & 0xFFFFFFFF);
    put32(s, v >> 32);
}

// The CRC-32 that ZIP shares with gzip, started from 0, so an entry without a false CRC passes the
// reader's check.
std::uint32_t crcOf(const std::string& data) {
    return crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// Gives the bare deflate stream that method 8 stores, without a gzip or zlib wrapper.
std::string deflateRaw(const std::string& data) {
    // The stateless call has to finish in one go, so the buffer must hold the worst case. Random
    // bytes hardly shrink and tiny inputs can grow, hence half as much again plus 1024 bytes.
    std::string out(data.size() + data.size() / 2 + 1024, '\0');
    isal_zstream z;
    isal_deflate_stateless_init(&z);
    z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uint32_t>(data.size());
    z.next_out = reinterpret_cast<uint8_t*>(out.data());
    z.avail_out = static_cast<uint32_t>(out.size());
    z.end_of_stream = 1;
    z.flush = NO_FLUSH;
    EXPECT_EQ(isal_deflate_stateless(&z), COMP_OK);
    // Cuts the unused tail off; buildZip takes the compressed size from this string's length.
    out.resize(z.total_out);
    return out;
}

// One entry to be written. The optional fields replace only the number in the headers, never the
// bytes: with usize = 10 and 200000 bytes of data, all 200000 are still written. A false crc,
// usize or csize goes into both the local header and the directory record, a false offset into the
// directory alone.
struct E {
    std::string name;
    std::string data;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint16_t time = 0x6000;  // 12:00:00
    std::uint16_t date = 0x5821;  // 2024-01-01
    std::uint8_t creator = 3;
    std::uint32_t external = 0;
    std::optional<std::uint32_t> crc;     // a lying CRC
    std::optional<std::uint64_t> usize;   // a lying uncompressed size
    std::optional<std::uint64_t> offset;  // a lying local header offset
    std::optional<std::uint64_t> csize;   // a lying compressed size
    bool zip64 = false;                   // sizes and offset through the ZIP64 extra field
};

// Settings for the archive as a whole. With zip64End set, disk and count go into the ZIP64 end
// record and the classic one holds only all-ones markers; otherwise they go into the classic
// record itself.
struct Opts {
    std::string prefix;  // bytes before the archive (a self-extractor stub)
    bool zip64End = false;
    std::uint16_t disk = 0;
    std::optional<std::uint64_t> count;  // a lying entry count
    std::string comment;
};

// Gathers local headers with their data in body and the directory records in cd, then joins
// prefix, body, cd and the end records. Lengths of names, extra fields and the comment are
// measured, so those cannot be falsified.
std::string buildZip(const std::vector<E>& entries, const Opts& o = {}) {
    std::string body, cd;
    for (const E& e : entries) {
        std::string stored = e.method == 8 ? deflateRaw(e.data) : e.data;
        // Taken before the header is appended, so body.size() is where this entry starts. The
        // prefix is not counted.
        std::uint64_t offset = e.offset.value_or(body.size());
        std::uint64_t usize = e.usize.value_or(e.data.size());
        std::uint32_t crc = e.crc.value_or(crcOf(e.data));
        std::uint64_t csize = e.csize.value_or(stored.size());
        body += "PK\x03\x04";
        put16(body, 20);
        put16(body, e.flags);
        put16(body, e.method);
        put16(body, e.time);
        put16(body, e.date);
        put32(body, crc);
        // Here the compressed size comes before the uncompressed one; the ZIP64 extra field below
        // has them the other way round.
        put32(body, csize);
        put32(body, usize);
        put16(body, e.name.size());
        put16(body, 0);
        body += e.name;
        body += stored;

        std::string extra;
        if (e.zip64) {
            // Extra field id 1 is ZIP64. Its 24 bytes are three 64-bit numbers in the order the
            // format fixes: uncompressed size, compressed size, offset.
            put16(extra, 1);
            put16(extra, 24);
            put64(extra, usize);
            put64(extra, csize);
            put64(extra, offset);
        }
        cd += "PK\x01\x02";
        // The high byte names the system that made the entry and the low byte the version: creator
        // 3 gives 0x0314. The reader needs the high byte to interpret the external attributes.
        put16(cd, (e.creator << 8) | 20);
        put16(cd, 20);
        put16(cd, e.flags);
        put16(cd, e.method);
        put16(cd, e.time);
        put16(cd, e.date);
        put32(cd, crc);
        // All ones tells a reader to fetch the real value from the extra field. The local header
        // keeps the plain sizes even for a zip64 entry.
        put32(cd, e.zip64 ? 0xFFFFFFFF : csize);
        put32(cd, e.zip64 ? 0xFFFFFFFF : usize);
        put16(cd, e.name.size());
        put16(cd, extra.size());
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put32(cd, e.external);
        put32(cd, e.zip64 ? 0xFFFFFFFF : offset);
        cd += e.name;
        cd += extra;
    }
    std::uint64_t count = o.count.value_or(entries.size());
    std::string out = o.prefix + body + cd;
    std::uint64_t cdOffset = body.size();  // offsets are relative to the archive, not the stub
    if (o.zip64End) {
        // Read before the record's signature is appended, so it marks the start of the ZIP64 end
        // record, counted without the stub.
        std::uint64_t recordPos = out.size() - o.prefix.size();
        out += "PK\x06\x06";
        // Length of the record after this field: two 16-bit, two 32-bit and four 64-bit numbers, 4
        // + 8 + 32 = 44.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, o.disk);
        put32(out, o.disk);
        put64(out, count);
        put64(out, count);
        put64(out, cd.size());
        put64(out, cdOffset);
        out += "PK\x06\x07";
        put32(out, 0);
        // The locator gets the true position in the file, stub included, while cdOffset leaves the
        // stub out. With a stub of 777 bytes the directory therefore starts 777 bytes after the
        // offset recorded for it.
        put64(out, recordPos + o.prefix.size());
        // The locator always declares a single part, so a nonzero disk together with zip64End
        // makes the two records contradict each other.
        put32(out, 1);
    }
    out += "PK\x05\x06";
    // All-ones fields send the reader to the ZIP64 record for the real numbers.
    put16(out, o.zip64End ? 0xFFFF : o.disk);
    put16(out, o.zip64End ? 0xFFFF : o.disk);
    put16(out, o.zip64End ? 0xFFFF : count);
    put16(out, o.zip64End ? 0xFFFF : count);
    put32(out, o.zip64End ? 0xFFFFFFFF : cd.size());
    put32(out, o.zip64End ? 0xFFFFFFFF : cdOffset);
    put16(out, o.comment.size());
    out += o.comment;
    return out;
}

// Mixes text lines with single random bytes, so deflate meets both repeats and literals. The fixed
// seed gives the same bytes on each run, and a shorter result is a prefix of a longer one.
std::string mixedData(size_t n) {
    std::mt19937 rng(7);
    std::string s;
    s.reserve(n);
    while (s.size() < n) {
        if (rng() % 2) s += "the quick brown fox " + std::to_string(rng() % 1000) + "\n";
        else s.push_back(static_cast<char>(rng()));
    }
    // The last text line may overshoot n; this cuts it to the exact size the tests count on.
    s.resize(n);
    return s;
}

}  // namespace

TEST(ZipEntryFields, DirectoryRuleByCreatorSystem) {
    struct Case {
        std::string name;
        std::uint8_t creator;
        std::uint32_t external;
        bool dir;
    };
    // A trailing slash decides first, even for the unknown system 77. Without one, systems 0, 11
    // and 14 go by the DOS directory bit 0x10, and systems 3 and 19 by the Unix mode in the upper
    // 16 bits: 0x41ED is a directory, 0x81A4 a regular file, 0xA1FF a symlink. The last case sets
    // both marks under system 10, and neither counts.
    const std::vector<Case> cases = {
        {"docs/", 3, 0, true},
        {"docs/", 77, 0, true},
        {"dosdir", 0, 0x10, true},
        {"ntfsdir", 11, 0x10, true},
        {"vfatdir", 14, 0x10, true},
        {"dosfile", 0, 0x20, false},
        {"unixdir", 3, 0x41ED0000, true},
        {"macdir", 19, 0x41ED0000, true},
        {"unixfile", 3, 0x81A40010, false},  // DOS bit means nothing for Unix
        {"symlink", 3, 0xA1FF0000, false},
        {"otherdir", 10, 0x41ED0010, false},  // unknown system: only the slash counts
    };
    for (const auto& c : cases) {
        ZipEntry e;
        e.name = c.name;
        e.creatorSystem = c.creator;
        e.externalAttributes = c.external;
        EXPECT_EQ(e.isDir(), c.dir) << c.name;
    }
}

TEST(ZipEntryFields, ModTimeAsStoredWithCarries) {
    struct Case {
        std::uint16_t date, time;
        const char* text;
    };
    // A date packs years since 1980, month and day as 7, 4 and 5 bits; a time packs hour, minute
    // and two-second units as 5, 6 and 5. Values out of range carry over instead of failing. All
    // zeros means month 0, day 0 of 1980: month 0 is December 1979, and its day 0 is the last of
    // November. Hour 31 on 31 December 2024 runs to 07:00 on 1 January, then 63 minutes and 62
    // seconds make it 08:04:02.
    const std::vector<Case> cases = {
        {0, 0, "1979-11-30 00:00:00"},
        {0x5821, 0x6000, "2024-01-01 12:00:00"},
        {(44 << 9) | (2 << 5) | 29, (23 << 11) | (59 << 5) | 29, "2024-02-29 23:59:58"},
        {(43 << 9) | (13 << 5) | 1, 0, "2024-01-01 00:00:00"},                     // month 13
        {(44 << 9) | (2 << 5) | 31, 0, "2024-03-02 00:00:00"},                     // day past the month
        {(44 << 9) | (12 << 5) | 31, (31 << 11) | (63 << 5) | 31, "2025-01-01 08:04:02"},  // hour 31, min 63, sec 62
        {0xFFFF, 0xFFFF, "2108-04-01 08:04:02"},
        {(43 << 9) | (2 << 5) | 29, 0, "2023-03-01 00:00:00"},  // not a leap year
        {(20 << 9) | (2 << 5) | 29, 0, "2000-02-29 00:00:00"},
        {(120 << 9) | (2 << 5) | 29, 0, "2100-03-01 00:00:00"},
        {(44 << 9) | (4 << 5) | 31, 0, "2024-05-01 00:00:00"},
    };
    for (const auto& c : cases) {
        ZipEntry e;
        e.modDate = c.date;
        e.modTime = c.time;
        EXPECT_EQ(e.modTimeText(), c.text) << c.date << " " << c.time;
    }
}

TEST(ZipReader, ListsInStoredOrderWithRawNamesAndReadsBothMethods) {
    TempDir dir;
    std::string big = mixedData(3 * 1024 * 1024 + 17);
    // The comment holds an end-record signature followed by enough bytes for a whole 22-byte
    // record. A search from the end of the file meets it before the real one and must not settle
    // for it.
    std::string path = dir.write("a.zip", buildZip({
        {.name = "z.txt", .data = "zed"},
        {.name = "docs/", .data = ""},
        {.name = "big.bin", .data = big, .method = 8},
        {.name = "caf\xe9.txt", .data = "legacy", .method = 8, .creator = 0},
        {.name = "z.txt", .data = "second"},
        {.name = "empty.txt", .data = "", .method = 8},
    }, {.comment = "PK\x05\x06 fake end record in the comment"}));
    auto reader = ZipReader::open(path);
    ASSERT_TRUE(reader) << reader.error().message();
    const auto& es = (*reader)->entries();
    ASSERT_EQ(es.size(), 6u);
    EXPECT_EQ(es[0].name, "z.txt");
    // The name comes back byte for byte: 0xE9 alone is not valid UTF-8 and is neither converted
    // nor rejected.
    EXPECT_EQ(es[3].name, "caf\xe9.txt");
    EXPECT_EQ(es[4].name, "z.txt");
    EXPECT_EQ(es[2].uncompressedSize, big.size());
    EXPECT_TRUE(es[1].isDir());

    const std::vector<std::pair<size_t, std::string>> expect = {
        {0, "zed"}, {1, ""}, {2, big}, {3, "legacy"}, {4, "second"}, {5, ""}};
    for (const auto& [i, data] : expect) {
        auto s = (*reader)->openEntry(es[i]);
        ASSERT_TRUE(s) << s.error().message();
        for (size_t chunk : {size_t{1000}, size_t{300000}}) {
            // The first pass has used the stream up, so the second chunk size needs a fresh one.
            if (chunk == 300000) s = (*reader)->openEntry(es[i]);
            auto [out, err] = drain(**s, chunk);
            EXPECT_FALSE(err) << es[i].name << ": " << err->message();
            // Comparing to a bool keeps a failure from printing megabytes of binary data.
            EXPECT_EQ(out == data, true) << es[i].name;
        }
    }
}

TEST(ZipReader, Zip64RecordsAndPrependedStub) {
    TempDir dir;
    std::string data = mixedData(100000);
    for (bool stub : {false, true}) {
        // One entry has its sizes and offset in the ZIP64 extra field and the other in the plain
        // fields, so both forms must work within one directory, with and without the stub shifting
        // the offsets.
        std::string path = dir.write("z.zip", buildZip({{.name = "a.bin", .data = data, .method = 8, .zip64 = true},
                                                        {.name = "b.txt", .data = "bee"}},
                                                       {.prefix = stub ? std::string(777, 'M') : "", .zip64End = true}));
        auto reader = ZipReader::open(path);
        ASSERT_TRUE(reader) << reader.error().message();
        ASSERT_EQ((*reader)->entries().size(), 2u);
        EXPECT_EQ((*reader)->entries()[0].uncompressedSize, data.size());
        for (size_t i = 0; i < 2; ++i) {
            auto s = (*reader)->openEntry((*reader)->entries()[i]);
            ASSERT_TRUE(s) << s.error().message();
            auto [out, err] = drain(**s);
            EXPECT_FALSE(err);
            EXPECT_EQ(out, i == 0 ? data : "bee");
        }
    }
    // A stub before a plain archive as well.
    std::string path = dir.write("s.zip", buildZip({{.name = "x", .data = "xx"}}, {.prefix = "MZ stub"}));
    auto reader = ZipReader::open(path);
    ASSERT_TRUE(reader) << reader.error().message();
    auto s = (*reader)->openEntry((*reader)->entries()[0]);
    ASSERT_TRUE(s);
    EXPECT_EQ(drain(**s).first, "xx");
}

TEST(ZipReader, RefusesBrokenOrHostileDirectories) {
    TempDir dir;
    // Each entry takes 35 bytes (30 header, 1 name, 4 data) and each directory record 47, so the
    // directory is 94 bytes at offset 70 and the end record fills the last 22 of 186 bytes. The
    // cut in the directory keeps only 40 bytes before an end record that still claims those
    // numbers.
    std::string good = buildZip({{.name = "a", .data = "aaaa"}, {.name = "b", .data = "bbbb"}});
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    // With csize 20 the first entry runs to byte 31 + 20 = 51, past byte 35 where the second
    // begins, yet stays inside the file: hence an overlap and not a range error. Two records may
    // share a header only if they agree, so 3 bytes against 4 is an overlap too. The NUL name
    // needs its explicit length of 13, or the string would end at the NUL. Disk 1 marks a second
    // part, so the first is looked for.
    const std::vector<Case> cases = {
        {"empty file", "", "zip: not a valid zip file"},
        {"not a zip", std::string(5000, 'x'), "zip: not a valid zip file"},
        {"cut in the end record", good.substr(0, good.size() - 5), "zip: not a valid zip file"},
        {"cut in the directory", good.substr(0, 40) + good.substr(good.size() - 22), "zip: central directory lies outside the file"},
        {"offset past the end", buildZip({{.name = "a", .data = "aaaa", .offset = 1u << 30}}), "zip: data of entry 1 lies outside the file"},
        {"size past the end", buildZip({{.name = "a", .data = "aaaa", .csize = 1u << 20}}), "zip: data of entry 1 lies outside the file"},
        {"data into the next entry", buildZip({{.name = "a", .data = "aaaa", .csize = 20}, {.name = "b", .data = "bbbb"}}), "zip: entries overlap"},
        {"overlapping entries", buildZip({{.name = "a", .data = "aaaa"}, {.name = "a", .data = "aaaa", .offset = 1}}), "zip: entries overlap"},
        {"same header, other size", buildZip({{.name = "a", .data = "aaaa"}, {.name = "a", .data = "aaa", .offset = 0}}), "zip: entries overlap"},
        {"NUL in a name", buildZip({{.name = std::string("evil.txt\0.jpg", 13), .data = "x"}}), "zip: entry 1 has a NUL byte in its name"},
        {"a split set's last part alone", buildZip({{.name = "a", .data = "x"}}, {.disk = 1}), "zip: missing part bad.z01 of the split archive"},
        {"disks that disagree", buildZip({{.name = "a", .data = "x"}}, {.zip64End = true, .disk = 2}), "zip: the end record's part numbers do not match the set"},
        {"count disagrees", buildZip({{.name = "a", .data = "x"}}, {.count = 3}), "zip: not a valid zip file"},
    };
    for (const auto& c : cases) {
        // The file name matters: the missing part bad.z01 is derived from it.
        auto reader = ZipReader::open(dir.write("bad.zip", c.bytes));
        ASSERT_FALSE(reader) << c.what;
        EXPECT_EQ(reader.error().message(), c.message) << c.what;
    }
    // An absent file must stay distinguishable from a damaged one, since callers ask isNotFound.
    auto missing = ZipReader::open((dir.path / "missing.zip").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().isNotFound());
}

// Directory records that name one local header (as some archivers write a
// file twice) are two entries with the same data; three in a row as well.
TEST(ZipReader, RecordsOfTheSameLocalHeaderAreEachListed) {
    TempDir dir;
    // Offset 0 points the second and third records at the first local header, with equal sizes.
    // buildZip still writes their own copies into the body, where no record refers to them. The
    // last entry shows that reading goes on normally after the repeats.
    std::string path = dir.write("dup.zip", buildZip({{.name = "a.txt", .data = "aaaa", .method = 8},
                                          {.name = "a.txt", .data = "aaaa", .method = 8, .offset = 0},
                                          {.name = "a.txt", .data = "aaaa", .method = 8, .offset = 0},
                                          {.name = "c.txt", .data = "cc"}}));
    auto reader = ZipReader::open(path);
    ASSERT_TRUE(reader) << reader.error().message();
    const auto& es = (*reader)->entries();
    ASSERT_EQ(es.size(), 4u);
    for (size_t i = 0; i < es.size(); ++i) {
        auto s = (*reader)->openEntry(es[i]);
        ASSERT_TRUE(s) << s.error().message();
        auto [out, err] = drain(**s);
        EXPECT_FALSE(err) << i;
        EXPECT_EQ(out, i == 3 ? "cc" : "aaaa") << i;
    }
}

// A stored entry reads on from any offset straight from the file; a range
// started past the first byte has no CRC to check, the whole entry does.
TEST(ZipReader, StoredEntryRestartsAtAnyByte) {
    TempDir dir;
    std::string data = mixedData(300000);
    // The second entry's CRC is false on purpose and the third is deflated, to show when the check
    // applies and which streams can restart.
    std::string path = dir.write("s.zip", buildZip({{.name = "s.bin", .data = data},
                                                    {.name = "lying.bin", .data = data, .crc = 1},
                                                    {.name = "d.bin", .data = data, .method = 8}}));
    auto reader = ZipReader::open(path);
    ASSERT_TRUE(reader) << reader.error().message();
    const auto& es = (*reader)->entries();
    // Offsets near the end, near the start, at the first byte and just past the last. At 300000
    // nothing is left: substr gives an empty string and the stream must end without an error.
    for (std::uint64_t at : {std::uint64_t{299990}, std::uint64_t{5}, std::uint64_t{0}, std::uint64_t{300000}}) {
        auto s = (*reader)->openEntry(es[0]);
        ASSERT_TRUE(s);
        Restartable* r = (*s)->restartable();
        ASSERT_NE(r, nullptr);
        auto got = r->restartNear(at);
        ASSERT_TRUE(got);
        // restartNear reports where it really landed; for stored data that has to be the exact
        // byte asked for.
        EXPECT_EQ(*got, at);
        auto [out, err] = drain(**s, 7000);
        EXPECT_FALSE(err) << at;
        EXPECT_EQ(out == data.substr(at), true) << at;
    }
    auto lying = (*reader)->openEntry(es[1]);
    ASSERT_TRUE(lying);
    EXPECT_EQ(drain(**lying).second->message(), "zip: checksum error");
    // Opened anew because the stream above has already failed. From byte 1000 on, the same false
    // CRC goes unnoticed.
    lying = (*reader)->openEntry(es[1]);
    ASSERT_TRUE((*lying)->restartable()->restartNear(1000));
    EXPECT_FALSE(drain(**lying).second);
    auto deflated = (*reader)->openEntry(es[2]);
    ASSERT_TRUE(deflated);
    // Deflated data cannot be entered at an arbitrary byte, so the stream offers no restart at
    // all; callers must test for null.
    EXPECT_EQ((*deflated)->restartable(), nullptr);
}

TEST(ZipReader, StreamErrorsReachTheReader) {
    TempDir dir;
    std::string data = mixedData(200000);
    // The directory is consistent in itself, so open succeeds. The first four entries fail while
    // being read, the last two already in openEntry: method 6 is not supported, and flag bit 0
    // marks an encrypted entry.
    std::string path = dir.write("e.zip", buildZip({
        {.name = "badcrc", .data = data, .method = 8, .crc = 1234},
        {.name = "bigger", .data = data, .method = 8, .usize = 1000},
        {.name = "smaller", .data = data, .method = 8, .usize = data.size() + 1},
        {.name = "storedbigger", .data = data, .usize = 10},
        {.name = "imploded", .data = "x", .method = 6},
        {.name = "locked", .data = "x", .flags = 1},
    }));
    auto reader = ZipReader::open(path);
    ASSERT_TRUE(reader) << reader.error().message();
    const auto& es = (*reader)->entries();

    struct Case {
        size_t index;
        size_t bytesBeforeError;
        const char* message;
    };
    // A declared size is a hard limit: with usize 1000 exactly 1000 of the 200000 bytes come out
    // before the error. A wrong CRC can show only at the end, so the consumer has received all the
    // data by then.
    const std::vector<Case> streamed = {
        {0, data.size(), "zip: checksum error"},
        {1, 1000, "zip: entry data is longer than its declared size"},
        {2, data.size(), "zip: entry data is shorter than its declared size"},
        {3, 10, "zip: entry data is longer than its declared size"},
    };
    for (const auto& c : streamed) {
        auto s = (*reader)->openEntry(es[c.index]);
        ASSERT_TRUE(s) << es[c.index].name;
        auto [out, err] = drain(**s);
        ASSERT_TRUE(err) << es[c.index].name;
        EXPECT_EQ(err->message(), c.message);
        EXPECT_EQ(out.size(), c.bytesBeforeError) << es[c.index].name;
        EXPECT_EQ(out, data.substr(0, c.bytesBeforeError));
        // The error sticks: a further read does not pretend the entry ended.
        char b[16];
        EXPECT_FALSE((*s)->read(b));
    }
    auto imploded = (*reader)->openEntry(es[4]);
    ASSERT_FALSE(imploded);
    EXPECT_EQ(imploded.error().message(), "zip: unsupported compression method 6 (implode)");
    auto enc = (*reader)->openEntry(es[5]);
    ASSERT_FALSE(enc);
    // Encryption has its own kind of error, so a caller can ask for a password instead of
    // reporting a broken file.
    EXPECT_TRUE(enc.error().isPasswordRequired());
}

// Every truncation and many single-byte corruptions of a valid archive: the
// reader refuses or reports, never reads outside the file or crashes (the
// sanitizers watch), and never hands out more than the declared size.
TEST(ZipReader, SurvivesTruncationAndCorruption) {
    TempDir dir;
    // Covers a directory, deflated, stored and ZIP64 entries. The directory takes 230 bytes and
    // the end records 98, together 328. The cuts below go byte by byte from at least 340 bytes
    // before the end, so none of these records is skipped over.
    std::string good = buildZip({{.name = "docs/", .data = ""},
                                 {.name = "a.txt", .data = mixedData(5000), .method = 8},
                                 {.name = "b.bin", .data = mixedData(300)},
                                 {.name = "c64", .data = mixedData(2000), .method = 8, .zip64 = true}},
                                {.zip64End = true});
    // Refusing the archive or an entry is a fine outcome here; only what a stream delivers is
    // checked.
    auto tryAll = [&](const std::string& bytes) {
        auto reader = ZipReader::open(dir.write("f.zip", bytes));
        if (!reader) return;
        for (const auto& e : (*reader)->entries()) {
            auto s = (*reader)->openEntry(e);
            if (!s) continue;
            auto [out, err] = drain(**s, 333);
            EXPECT_LE(out.size(), e.uncompressedSize);
            // A stream that ends without an error has to have delivered exactly the declared size,
            // so a short result cannot pass for a complete one.
            if (!err) {
                EXPECT_EQ(out.size(), e.uncompressedSize);
            }
        }
    };
    // Every cut through the directory and end records, a sample of cuts through the data.
    for (size_t n = 0; n < good.size(); n += n + 400 < good.size() ? 61 : 1) tryAll(good.substr(0, n));
    // A fixed seed makes a failing round repeatable. A random byte may equal the one it replaces
    // and leave the archive valid, which tryAll accepts.
    std::mt19937 rng(11);
    for (int i = 0; i < 800; ++i) {
        std::string bad = good;
        bad[rng() % bad.size()] = static_cast<char>(rng());
        // Every third round also plants an 0xFF, the byte that the all-ones ZIP64 markers and very
        // large sizes are made of.
        if (i % 3 == 0) bad[rng() % bad.size()] = static_cast<char>(0xFF);
        tryAll(bad);
    }
}

TEST(ZipReader, FallbackOnBareNameInDevelopmentOnly) {
    TempDir dir;
    std::string cwd = fs::current_path().string();
    dir.write("only-here.zip", buildZip({{.name = "a", .data = "x"}}));
    dir.write("junk.zip", "not a zip");
    fs::create_directories(dir.path / "content");
    fs::copy_file(dir.path / "junk.zip", dir.path / "content" / "junk.zip");
    // The fallback looks up the bare file name relative to the working directory, so the test
    // moves there and goes back at the end.
    fs::current_path(dir.path);
    bool wasDev = IsDev;

    SetDevMode(true);
    // Nothing exists at content/x, so success here can only come from the bare name only-here.zip.
    EXPECT_TRUE(openZipReaderWithFallback("content/x/only-here.zip"));
    auto junk = openZipReaderWithFallback("content/junk.zip");  // exists: its own error, no second try
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().message(), "zip: not a valid zip file");
    auto none = openZipReaderWithFallback("content/x/none.zip");
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message().find("none.zip"), std::string::npos);
    // After both tries fail, the error is that of the second: it names none.zip without the
    // directory first asked for.
    EXPECT_EQ(none.error().message().find("content/x"), std::string::npos);

    SetDevMode(false);
    // The same path that worked above, with the file still in the working directory: outside
    // development mode it stays not found.
    auto prod = openZipReaderWithFallback("content/x/only-here.zip");
    ASSERT_FALSE(prod);
    EXPECT_TRUE(prod.error().isNotFound());

    // The mode is global to the process, so it is put back for the tests that follow.
    SetDevMode(wasDev);
    fs::current_path(cwd);
}

TEST(ZipHandler, ListsLookupsAndActions) {
    TempDir dir;
    std::string zip = dir.write("arc.zip", buildZip({
        {.name = "docs/", .data = ""},
        {.name = "docs/2024/report.pdf", .data = "%PDF-1.4 report", .method = 8},
        {.name = "a.txt", .data = "first"},
        {.name = "a.txt", .data = "second"},
        {.name = "dosdir", .data = "", .creator = 0, .external = 0x10},
    }));
    // The result has two layers: the outer one tells success from error, the inner optional
    // whether there is a list at all.
    auto list = zipHandler().ListFiles(zip);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_TRUE(list->has_value());
    ASSERT_EQ((*list)->size(), 5u);
    const FileInfo& pdf = (**list)[1];
    EXPECT_EQ(pdf.Name, "docs/2024/report.pdf");
    EXPECT_EQ(pdf.Path, "docs/2024/report.pdf");
    // The uncompressed length of "%PDF-1.4 report", although the entry is stored deflated.
    EXPECT_EQ(pdf.Size, 15);
    EXPECT_FALSE(pdf.IsDir);
    EXPECT_EQ(pdf.ModTime, "2024-01-01 12:00:00");
    EXPECT_TRUE((**list)[0].IsDir);
    EXPECT_TRUE((**list)[4].IsDir);

    // An archive without entries is just a 22-byte end record. It is valid, but yields no list
    // instead of an empty one.
    auto empty = zipHandler().ListFiles(dir.write("empty.zip", buildZip({})));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());

    {  // the first of two equal names; no case folding
        TestRequest r("/api/extract");
        // ExtractFile returns an optional error, so false means success. The final argument allows
        // overwriting.
        EXPECT_FALSE(zipHandler().ExtractFile(zip, "a.txt", r.context, "preview", false));
        EXPECT_EQ(r.channel.body, "first");
        TestRequest r2("/api/extract");
        auto err = zipHandler().ExtractFile(zip, "A.TXT", r2.context, "preview", false);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), "http: no such file");
        // No response head has gone out, so the caller can still answer with an error.
        EXPECT_FALSE(r2.channel.headSent);
    }
    {  // "Extract" previews; "extract" writes flat beside the archive, then 409-style error, then overwrite
        TestRequest r("/api/extract");
        EXPECT_FALSE(zipHandler().ExtractFile(zip, "docs/2024/report.pdf", r.context, "Extract", false));
        EXPECT_EQ(r.channel.body, "%PDF-1.4 report");
        EXPECT_FALSE(fs::exists(dir.path / "report.pdf"));

        TestRequest w("/api/extract");
        EXPECT_FALSE(zipHandler().ExtractFile(zip, "docs/2024/report.pdf", w.context, "extract", false));
        std::ifstream in(dir.path / "report.pdf", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF-1.4 report");

        TestRequest again("/api/extract");
        auto err = zipHandler().ExtractFile(zip, "docs/2024/report.pdf", again.context, "extract", false);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err->isExistsPathError());
        // The error carries the full path of the existing file, not the name inside the archive.
        EXPECT_EQ(err->path(), (dir.path / "report.pdf").string());
        TestRequest over("/api/extract");
        EXPECT_FALSE(zipHandler().ExtractFile(zip, "docs/2024/report.pdf", over.context, "extract", true));
    }
    {  // a directory entry extracts as an empty file named after it
        TestRequest r("/api/extract");
        // The trailing slash is dropped from the target name, and no directory is created.
        EXPECT_FALSE(zipHandler().ExtractFile(zip, "docs/", r.context, "extract", false));
        EXPECT_TRUE(fs::is_regular_file(dir.path / "docs"));
        EXPECT_EQ(fs::file_size(dir.path / "docs"), 0u);
    }
}

// A listing stops at the cap on entries with its own error; the cap reached
// exactly still lists.
TEST(ZipHandler, ListingStopsAtTheEntryCap) {
    TempDir dir;
    std::string zip = dir.write("three.zip", buildZip({{.name = "a", .data = "1"}, {.name = "b", .data = "2"},
                                                      {.name = "c", .data = "3"}}));
    // The third entry exceeds the cap of 2, and the call fails as a whole instead of returning a
    // shortened list.
    auto capped = zipFormat().listFiles(LocatedArchive::atDiskPath(zip), {.maxEntries = 2});
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().message(), "压缩包条目过多: 超过 2 个 (too many entries: more than 2)");
    auto exact = zipFormat().listFiles(LocatedArchive::atDiskPath(zip), {.maxEntries = 3});
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ((*exact)->size(), 3u);
}

// The directory is read one header at a time, but its checks still hold for
// a listing and for an entry found before the fault.
TEST(ZipHandler, DirectoryChecksHoldForListingsAndLookups) {
    TempDir dir;
    // a.txt fills bytes 0 to 38, so an offset of 2 puts b.txt inside it. The first record is sound
    // by itself; the conflict appears only with the second.
    std::string zip = dir.write("overlap.zip", buildZip({{.name = "a.txt", .data = "aaaa"},
                                                        {.name = "b.txt", .data = "bbbb", .offset = 2}}));
    auto listed = zipHandler().ListFiles(zip);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "zip: entries overlap");
    TestRequest r("/api/extract");
    // The lookup matches at the first record, yet the rest of the directory must be checked before
    // any byte is sent, or the client would get data from an archive that is then refused.
    auto err = zipHandler().ExtractFile(zip, "a.txt", r.context, "preview", false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "zip: entries overlap");
    EXPECT_FALSE(r.context.began());
}
