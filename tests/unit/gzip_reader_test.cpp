/*
 * Feeds GzipReader gzip files assembled by hand and checks the data, header fields and error texts
 * that come out. The helpers join a header, raw deflate data and a trailer into a member, so a
 * test can damage one byte at a known offset. GzipReader::open reads the first header from a
 * ChunkReader, and drain then calls read until the data ends or an error comes. The reader keeps
 * pulling from its source during read, so the source must outlive it.
 */
#include <gtest/gtest.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <cstring>
#include <random>
#include <string>

#include "support/chunk_reader.hpp"
#include "archive/gzip/gzip_reader.hpp"

using namespace cratelens;
using cratelens::testing::ChunkReader;

namespace {

// Each cast keeps the low eight bits, so the least significant byte comes first: 1234, or 0x4d2,
// becomes d2 04 00 00.
std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

std::string rawDeflate(const std::string& data) {
    // The input is compressed in one call, so the output must fit at once; the extra half allows
    // for data that does not shrink, the 1024 for short or empty input.
    std::string out(data.size() + data.size() / 2 + 1024, '\0');
    isal_zstream s;
    isal_deflate_stateless_init(&s);
    s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uint32_t>(data.size());
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = static_cast<uint32_t>(out.size());
    s.end_of_stream = 1;
    s.gzip_flag = IGZIP_DEFLATE;
    EXPECT_EQ(isal_deflate_stateless(&s), COMP_OK);
    out.resize(s.total_out);
    return out;
}

std::uint32_t crc(std::string_view s) {
    return crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// CRC-32 first, then length, four bytes each. Tests that damage the end rely on this: size - 8 is
// the first CRC byte and size - 1 the last length byte.
std::string trailer(const std::string& data) { return le32(crc(data)) + le32(static_cast<std::uint32_t>(data.size())); }

// A member with the given flag byte and optional header fields after the fixed part.
std::string member(const std::string& data, std::uint8_t flags = 0, const std::string& fields = "",
                   std::uint32_t mtime = 1700000000) {
    // The fixed part is ten bytes. The flags are not checked against fields, so the caller must
    // keep the two in agreement.
    std::string head = std::string("\x1f\x8b\x08", 3) + static_cast<char>(flags) + le32(mtime) + std::string("\0\3", 2);
    return head + fields + rawDeflate(data) + trailer(data);
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    // Half random, half repetitive, so the deflate data has both kinds of block.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i < n / 2 ? rng() : i % 13);
    return s;
}

struct Drained {
    std::string data;
    std::string error;
};

// An error ends the loop but keeps the data gathered before it. A read of zero bytes counts as the
// end, so an empty member between others must not produce one.
Drained drain(GzipReader& r, size_t bufSize) {
    Drained d;
    std::string buf(bufSize, '\0');
    for (;;) {
        auto n = r.read({buf.data(), buf.size()});
        if (!n) {
            d.error = n.error().message();
            return d;
        }
        if (*n == 0) return d;
        d.data.append(buf.data(), *n);
    }
}

}  // namespace

TEST(GzipReader, ReadsHeaderFieldsAndChecksHeaderCrc) {
    // A length of six, low byte first, then a subfield: AB, length two, xy. The literal is split
    // because A and B would otherwise be taken as digits of the hex escape.
    const std::string extra = std::string("\x06\x00" "AB\x02\x00xy", 8);
    const std::string name = std::string("caf\xe9.txt") + '\0';
    const std::string comment = std::string("a comment") + '\0';
    // 0x1e sets the bits for header CRC (0x02), extra (0x04), name (0x08) and comment (0x10). The
    // checksum is the low 16 bits of the CRC-32 over the header bytes before it.
    std::string head = std::string("\x1f\x8b\x08\x1e", 4) + le32(1234) + std::string("\0\3", 2) + extra + name + comment;
    const std::uint16_t hcrc = static_cast<std::uint16_t>(crc(head));
    std::string fields = extra + name + comment + static_cast<char>(hcrc & 0xff) + static_cast<char>(hcrc >> 8);
    for (size_t chunk : {1, 5, 4096}) {
        ChunkReader src(member("payload", 0x1e, fields, 1234), chunk);
        auto r = GzipReader::open(src);
        ASSERT_TRUE(r) << r.error().message();
        // The byte e9 is é in Latin-1; the reader returns the name as UTF-8.
        EXPECT_EQ((*r)->name(), "café.txt");
        EXPECT_EQ((*r)->modTime(), 1234u);
        auto d = drain(**r, 3);
        EXPECT_EQ(d.error, "");
        EXPECT_EQ(d.data, "payload");
    }
    fields[fields.size() - 1] ^= 1;
    ChunkReader bad(member("payload", 0x1e, fields), 64);
    auto r = GzipReader::open(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "gzip: header checksum mismatch");
}

TEST(GzipReader, RefusesBadHeaders) {
    const std::string good = member("x");
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    };
    std::string badMagic = good, badMethod = good, reserved = good;
    badMagic[1] = 'x';
    badMethod[2] = 7;
    reserved[3] = 0x20;
    // No input at all has its own error, while input that stops inside a header, such as after six
    // of the ten fixed bytes, is an unexpected EOF.
    const Case cases[] = {
        {"empty", "", "gzip: empty file"},
        {"magic", badMagic, "gzip: invalid header"},
        {"method", badMethod, "gzip: invalid header"},
        {"reserved flag", reserved, "gzip: invalid header"},
        {"fixed part cut", good.substr(0, 6), "gzip: unexpected EOF"},
        {"name unterminated", std::string("\x1f\x8b\x08\x08", 4) + le32(0) + "\0\3name", "gzip: unexpected EOF"},
        {"extra cut", std::string("\x1f\x8b\x08\x04", 4) + le32(0) + std::string("\0\3\x10\0abc", 7),
         "gzip: unexpected EOF"},
    };
    for (const auto& c : cases) {
        ChunkReader src(c.bytes, 3);
        auto r = GzipReader::open(src);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
}

TEST(GzipReader, ReadsAllMembersInTurn) {
    const std::string a = randomBytes(300000, 1), b = "", c = randomBytes(3000, 2);
    const std::string file = member(a, 0x08, std::string("first") + '\0') + member(b) + member(c);
    // The largest chunk holds the whole file, so all three members can arrive at once; with seven
    // bytes even a fixed header is split.
    for (size_t chunk : {7, 777, 1 << 20}) {
        for (size_t bufSize : {1, 4096, 300000}) {
            if (chunk == 7 && bufSize == 1) continue;  // slow, and adds nothing
            ChunkReader src(file, chunk);
            auto r = GzipReader::open(src);
            ASSERT_TRUE(r);
            EXPECT_EQ((*r)->name(), "first");
            auto d = drain(**r, bufSize);
            EXPECT_EQ(d.error, "") << chunk << "/" << bufSize;
            EXPECT_TRUE(d.data == a + b + c) << chunk << "/" << bufSize;
        }
    }
}

// Zeros after the last member end the data (a file padded to a block size);
// anything else there is not a member.
TEST(GzipReader, ZerosAfterTheLastMemberEndTheData) {
    const std::string a = randomBytes(5000, 3);
    const struct {
        std::string tail;
        const char* error;
    } cases[] = {{std::string(10240, '\0'), ""}, {std::string(1, '\0'), ""}, {std::string(600, '\0') + "x", "gzip: invalid header"}};
    for (const auto& c : cases) {
        // With 333-byte chunks the 600 zeros cross a chunk boundary, so the x is found only if the
        // reader keeps checking. The member's data is delivered in full even when the tail is an
        // error.
        ChunkReader src(member(a) + c.tail, 333);
        auto r = GzipReader::open(src);
        ASSERT_TRUE(r);
        auto d = drain(**r, 4096);
        EXPECT_EQ(d.error, c.error) << c.tail.size();
        EXPECT_EQ(d.data == a, true);
    }
}

// Each member used to take a fresh decompressor and a 256 KiB read that was
// then handed back, so a file of tiny members cost far more than its size
// (a megabyte of empty members took minutes); now it reads at the pace of any
// other input.
TEST(GzipReader, ManyEmptyMembersReadCheaply) {
    // No time limit is asserted, so a slowdown shows only in how long the test runs. The data
    // after the empty members shows that the reader got past them.
    const std::string empty = member("");
    std::string file;
    for (int i = 0; i < 50000; ++i) file += empty;
    const std::string tail = randomBytes(100000, 4);
    file += member(tail);
    ChunkReader src(file, 1 << 20);
    auto r = GzipReader::open(src);
    ASSERT_TRUE(r);
    auto d = drain(**r, 65536);
    EXPECT_EQ(d.error, "");
    EXPECT_TRUE(d.data == tail);
}

TEST(GzipReader, DamagedDataIsAnErrorAfterWhatWasGood) {
    const std::string data = randomBytes(100000, 3);
    const std::string good = member(data);
    std::string badCrc = good, badSize = good, badDeflate = good;
    badCrc[good.size() - 8] ^= 1;
    badSize[good.size() - 1] ^= 1;
    badDeflate[12] = static_cast<char>(0xff);  // reserved block type
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    };
    const Case cases[] = {
        {"crc", badCrc, "gzip: invalid checksum"},
        {"length", badSize, "gzip: invalid length"},
        {"trailer cut", good.substr(0, good.size() - 3), "gzip: unexpected EOF"},
        {"deflate cut", good.substr(0, good.size() / 2), "inflate: unexpected EOF"},
        {"deflate damaged", badDeflate, "inflate:"},
        {"garbage after member", good + "junk after the end", "gzip: invalid header"},
        {"second member cut", good + good.substr(0, 5), "gzip: unexpected EOF"},
    };
    // The first header is intact in every case, so open succeeds and the error surfaces in read.
    for (const auto& c : cases) {
        ChunkReader src(c.bytes, 4096);
        auto r = GzipReader::open(src);
        ASSERT_TRUE(r) << c.what;
        auto d = drain(**r, 65536);
        // Compares only the start, since the bare "inflate:" case accepts whatever detail follows.
        EXPECT_EQ(d.error.rfind(c.error, 0), 0u) << c.what << ": " << d.error;
        // A reader that failed keeps failing the same way: a tar reader
        // skips on over a damaged entry before it gives up.
        char more[16];
        auto again = (*r)->read({more, sizeof more});
        ASSERT_FALSE(again) << c.what;
        EXPECT_EQ(again.error().message(), d.error) << c.what;
    }
}

TEST(GzipReader, CloseReleasesAndRefusesFurtherReads) {
    ChunkReader src(member("abc"), 64);
    auto r = GzipReader::open(src);
    ASSERT_TRUE(r);
    EXPECT_FALSE((*r)->close());
    char buf[4];
    // A read of zero bytes would count as success, so a closed reader has to report an error, not
    // an ordinary end of data.
    EXPECT_FALSE((*r)->read({buf, sizeof buf}));
}
