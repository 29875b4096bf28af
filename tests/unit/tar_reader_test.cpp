/*
 * Checks TarReader by assembling tar archives byte by byte in strings and reading them back.
 * header() lays out one 512-byte block, entry() adds the padded data, paxRecord() forms extended
 * records, and a test joins the pieces and usually ends them with kEnd. walk() then drives the
 * reader in the order it needs: next(), then header(), then read() until it gives 0, then next()
 * again. Its Listed result holds what was seen up to the first error, so a test can check both the
 * error text and how many entries came before it. The last test calls the reader directly, because
 * it needs headerOffset().
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/chunk_reader.hpp"
#include "archive/gzip/tar_reader.hpp"

using namespace cratelens;
using cratelens::testing::ChunkReader;

// Headers below are described with designated initializers that leave the
// other members at their defaults, which g++ 12 warns about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Fills width - 1 digits from the right and ends with a NUL, so the result is exactly width bytes:
// octal(0644, 8) gives "0000644" and a NUL. Leading places stay '0', and digits that do not fit
// are dropped without notice.
std::string octal(std::uint64_t v, size_t width) {
    std::string s(width - 1, '0');
    for (size_t i = width - 1; i-- > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
    return s + '\0';
}

// Describes one header block. Tests set members by name, and designated initializers must follow
// declaration order, so moving a member or adding one in the middle can break their compilation.
// rawSize and rawMtime go into the block as they are and must be 12 bytes long to fill their
// fields.
struct EntryFields {
    std::string name;
    char type = '0';
    std::uint64_t size = 0;
    std::uint64_t mtime = 1700000000;
    std::string linkname;
    std::string prefix;
    bool gnu = false;             // GNU magic instead of ustar
    std::string rawSize;          // replaces the size field when set
    std::string rawMtime;         // replaces the mtime field when set
    bool signedChecksum = false;  // checksum written as the signed sum
    std::vector<std::pair<size_t, std::string>> patches;  // raw bytes placed at offsets
};

// Replaces as many bytes as it writes, so the block keeps its length as long as offset +
// bytes.size() stays within it. Past that point the string would grow and everything after this
// block would shift.
void put(std::string& block, size_t offset, std::string_view bytes) { block.replace(offset, bytes.size(), bytes); }

// The order matters: all fields and patches are in place before the checksum is taken, so a
// patched header is still valid and a test reaches the behaviour it is after instead of a checksum
// error.
std::string header(const EntryFields& s) {
    std::string b(512, '\0');
    put(b, 0, s.name.substr(0, 100));
    put(b, 100, octal(0644, 8));
    put(b, 108, octal(0, 8));
    put(b, 116, octal(0, 8));
    put(b, 124, s.rawSize.empty() ? octal(s.size, 12) : s.rawSize);
    put(b, 136, s.rawMtime.empty() ? octal(s.mtime, 12) : s.rawMtime);
    b[156] = s.type;
    put(b, 157, s.linkname);
    // Both magics are 8 bytes and contain a NUL, hence the explicit lengths. The ustar literal is
    // split because "\000" in one piece would be read as a single octal escape, losing the two '0'
    // digits of the version.
    if (s.gnu)
        put(b, 257, std::string("ustar  \0", 8));
    else
        put(b, 257, std::string("ustar\0" "00", 8));
    if (!s.prefix.empty()) put(b, 345, s.prefix);
    for (const auto& [off, bytes] : s.patches) put(b, off, bytes);
    long sum = 0;
    // The checksum is defined with its own eight bytes counted as spaces, so they are set to
    // spaces before summing and overwritten afterwards.
    put(b, 148, "        ");
    for (char c : b) sum += s.signedChecksum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
    // Six octal digits, a NUL and a space fill the 8-byte field. The largest unsigned sum, 512 *
    // 255 = 130560, is 377000 in octal and just fits the six digits.
    put(b, 148, octal(static_cast<std::uint64_t>(sum), 7) + " ");
    return b;
}

std::string pad(std::string data) {
    // The outer modulo keeps data that already fills whole blocks, or is empty, from gaining a
    // block: 5 bytes get 507 zeros, 512 bytes get none.
    data.append((512 - data.size() % 512) % 512, '\0');
    return data;
}

// A header followed by its data, padded to whole blocks.
std::string entry(EntryFields s, const std::string& data = "") {
    // The size follows the data unless the test gave one. Setting rawSize, even to a zero field,
    // leaves it alone, which lets a header disagree with the data behind it.
    if (s.rawSize.empty() && s.size == 0) s.size = data.size();
    return header(s) + pad(data);
}

std::string paxRecord(const std::string& key, const std::string& value) {
    std::string body = " " + key + "=" + value + "\n";
    // A record's length counts its own digits, so it is found by trial. For "path=x" the body is 8
    // bytes and 9 fits at once; a 9-byte body starts at 10, which would need 11 bytes, and settles
    // on 11.
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return std::to_string(len) + body;
}

// Two zero blocks of 512 bytes, the regular end of a tar archive.
const std::string kEnd(1024, '\0');

// What walk() saw. When reading an entry's data fails, its header is already listed but its data
// is not, so headers can be one longer than data.
struct Listed {
    std::vector<TarHeader> headers;
    std::vector<std::string> data;
    std::string error;
    std::uint64_t holeBytes = 0;  // passed over as holes
};

// Walks the archive, reading each entry's data when readData is set (passing
// over the holes the reader announces, as zeros, when skipHoles is set).
Listed walk(const std::string& archive, bool readData = true, size_t chunk = 100000, bool skipHoles = false) {
    ChunkReader src(archive, chunk);
    TarReader tar(src);
    Listed out;
    for (;;) {
        auto more = tar.next();
        if (!more) {
            out.error = more.error().message();
            return out;
        }
        if (!*more) return out;
        // Recorded before the data is read, so an entry whose data turns out to be cut still
        // counts.
        out.headers.push_back(tar.header());
        std::string data;
        if (readData) {
            char buf[1000];
            for (;;) {
                // Asks for a hole before each read, at most 700 bytes at a time, so a long hole
                // takes several rounds. A result of 0 means stored data or the end comes next, and
                // read() tells which.
                if (std::uint64_t hole = skipHoles ? tar.skipHole(700) : 0) {
                    data.append(hole, '\0');
                    out.holeBytes += hole;
                    continue;
                }
                auto n = tar.read({buf, sizeof buf});
                if (!n) {
                    out.error = n.error().message();
                    return out;
                }
                // Zero bytes read is the only normal way out of this loop; errors return above.
                if (*n == 0) break;
                data.append(buf, *n);
            }
        }
        out.data.push_back(data);
    }
}

}  // namespace

TEST(TarReader, ReadsUstarEntriesAcrossChunkSizes) {
    const std::string big(70000, 'b');
    // Covers a directory, a small file, a name split between the prefix and name fields, a
    // directory known only by its trailing slash, and a link. The 70000-byte file leaves 368 bytes
    // in its last block and needs at least 70 reads through walk()'s buffer.
    const std::string archive = entry({.name = "dir/", .type = '5'}) + entry({.name = "dir/a.txt"}, "hello") +
                                entry({.name = "name.bin", .prefix = "a/long/prefix"}, big) +
                                entry({.name = "old/", .type = '\0'}) +
                                entry({.name = "ln", .type = '2', .linkname = "dir/a.txt"}) + kEnd;
    // One byte at a time, then just under and just over a block, makes headers and data straddle
    // the chunks at shifting places; 100000 gives large pieces.
    for (size_t chunk : {1, 511, 513, 100000}) {
        auto l = walk(archive, true, chunk);
        ASSERT_EQ(l.error, "") << chunk;
        ASSERT_EQ(l.headers.size(), 5u);
        EXPECT_EQ(l.headers[0].typeflag, '5');
        EXPECT_EQ(l.headers[1].name, "dir/a.txt");
        EXPECT_EQ(l.headers[1].mtime, 1700000000);
        EXPECT_EQ(l.data[1], "hello");
        EXPECT_EQ(l.headers[2].name, "a/long/prefix/name.bin");
        // Compared inside EXPECT_TRUE so that a mismatch does not print 70000 bytes.
        EXPECT_TRUE(l.data[2] == big);
        EXPECT_EQ(l.headers[3].typeflag, '5');  // an old-style directory: no type, trailing "/"
        EXPECT_EQ(l.headers[4].linkname, "dir/a.txt");
    }
    // Skipping unread data, whole or in part, lands on the next header.
    auto skipped = walk(archive, false);
    EXPECT_EQ(skipped.error, "");
    EXPECT_EQ(skipped.headers.size(), 5u);
}

TEST(TarReader, EndOfArchive) {
    const std::string one = entry({.name = "a"}, "x");
    struct Case {
        const char* what;
        std::string bytes;
        size_t entries;
        const char* error;
    };
    // Each case pairs the bytes with the entries expected before the end or the error. A clean
    // stop at a block boundary counts as the end even without zero blocks, while a cut inside a
    // header or data is an error. The "data cut" case keeps 988 of 2000 data bytes, so its entry
    // is listed and the read fails. A long name block is not an entry itself, which is why the
    // last case lists 0.
    const Case cases[] = {
        {"two zero blocks, then junk never read", one + kEnd + "junk", 1, ""},
        {"end of stream at a header", one, 1, ""},
        {"one zero block then the end", one + std::string(512, '\0'), 1, ""},
        {"empty stream", "", 0, ""},
        {"a zero block before another header", one + std::string(512, '\0') + one, 1, "tar: invalid header"},
        {"header cut", one + one.substr(0, 300), 1, "tar: unexpected EOF"},
        {"data cut", entry({.name = "a"}, std::string(2000, 'x')).substr(0, 1500), 1, "tar: unexpected EOF"},
        {"long name without its entry", entry({.name = "././@LongLink", .type = 'L'}, "n"), 0, "tar: unexpected EOF"},
    };
    for (const auto& c : cases) {
        auto l = walk(c.bytes);
        EXPECT_EQ(l.headers.size(), c.entries) << c.what;
        EXPECT_EQ(l.error, c.error) << c.what;
    }
}

TEST(TarReader, ChecksumsSignedOrUnsigned) {
    // Two bytes above 0x7f each count 256 less in a signed sum, so the signed and unsigned sums
    // differ by 512 and only a reader that accepts the signed one passes.
    const std::string highName = "caf\xc3\xa9";
    auto good = walk(entry({.name = highName, .signedChecksum = true}) + kEnd);
    EXPECT_EQ(good.error, "");
    ASSERT_EQ(good.headers.size(), 1u);
    EXPECT_EQ(good.headers[0].name, highName);
    std::string bad = entry({.name = "a"}) + kEnd;
    // Changes a byte after the checksum was written, moving the sum by one.
    bad[0] = 'b';
    EXPECT_EQ(walk(bad).error, "tar: invalid header");
}

TEST(TarReader, NumericFields) {
    struct Case {
        std::string field;
        std::int64_t value;
        const char* error;
    };
    // Octal text may have spaces or NULs around the digits but not between them, and a field with
    // no digits is 0. A first byte of 0x80 or 0xff marks a big-endian binary number, the latter
    // negative in two's complement. The largest accepted value is INT64_MAX; 2^63 and 2^64 are out
    // of range. Fields with inner NULs need an explicit length, since a plain literal stops at the
    // first one.
    const Case cases[] = {
        {"0000644\0", 0644, nullptr},
        {"  755 \0", 0755, nullptr},
        {std::string(8, '\0'), 0, nullptr},
        {"        ", 0, nullptr},
        {std::string("  \0 \0\0  ", 8), 0, nullptr},
        {"12a", 0, "tar: invalid header"},
        {"1 2", 0, "tar: invalid header"},
        {std::string("\x80\0\0\0\0\0\0\x01\0\0\0\0", 12), 1LL << 32, nullptr},
        {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe", 12), -2, nullptr},
        {std::string("\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xff", 12), INT64_MAX, nullptr},
        {std::string("\x80\0\0\0\x80\0\0\0\0\0\0\0", 12), 0, "tar: numeric field out of range"},
        {std::string("\x80\0\0\x01\0\0\0\0\0\0\0\0", 12), 0, "tar: numeric field out of range"},
    };
    for (const auto& c : cases) {
        auto v = parseTarNumber(c.field);
        // A null error marks a case that must parse; value means nothing in the others.
        if (c.error) {
            ASSERT_FALSE(v) << c.field;
            EXPECT_EQ(v.error().message(), c.error);
        } else {
            ASSERT_TRUE(v) << c.field;
            EXPECT_EQ(*v, c.value);
        }
    }
    // Base-256 size and negative time in a header.
    std::string data(300, 'd');
    // The size bytes 0x01 0x2c are 256 + 44 = 300, matching the data. The time is eleven 0xff
    // bytes and 0xf6, which is 246 - 256 = -10.
    auto l = walk(entry({.name = "b256", .gnu = true, .rawSize = std::string("\x80\0\0\0\0\0\0\0\0\0\x01\x2c", 12),
                         .rawMtime = std::string(11, '\xff') + '\xf6'},
                        data) +
                  kEnd);
    EXPECT_EQ(l.error, "");
    ASSERT_EQ(l.headers.size(), 1u);
    EXPECT_EQ(l.headers[0].size, 300);
    EXPECT_EQ(l.headers[0].mtime, -10);
    EXPECT_EQ(l.data[0], data);

    // Old Java archivers leave the owner fields (and at times the mode) blank:
    // spaces or NULs read as 0, as bsdtar and Python read them.
    l = walk(entry({.name = "java.txt", .patches = {{100, std::string(8, ' ')}, {108, "        "}, {116, std::string(8, '\0')}}},
                   "old") +
             kEnd);
    EXPECT_EQ(l.error, "");
    ASSERT_EQ(l.headers.size(), 1u);
    EXPECT_EQ(l.data[0], "old");
}

TEST(TarReader, AbsurdSizeEndsWithAnErrorNotAHang) {
    // The size is INT64_MAX, which cannot even be rounded up to a whole block within 64 signed
    // bits, while only 4096 bytes follow. The reader has to notice the end of the stream.
    auto l = walk(entry({.name = "huge", .gnu = true, .rawSize = std::string("\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xff", 12)}) +
                  std::string(4096, 'x'));
    EXPECT_EQ(l.error, "tar: unexpected EOF");
    // Twelve 0xff bytes read as -1: a valid number, but not a valid size, so the header is
    // refused.
    auto negative = walk(entry({.name = "neg", .gnu = true, .rawSize = std::string(12, '\xff')}) + kEnd);
    EXPECT_EQ(negative.error, "tar: invalid header");
}

TEST(TarReader, GnuLongNamesAndLinks) {
    const std::string longName = std::string(300, 'n') + "/file.txt";
    const std::string longLink = std::string(200, 'l');
    // The L and K blocks carry a name and a link target for the next ordinary header, and both
    // replace its short fields. They are not listed, so four headers give two entries, and the
    // closing NUL is not part of the name.
    auto l = walk(entry({.name = "././@LongLink", .type = 'L', .gnu = true}, longName + '\0') +
                  entry({.name = "././@LongLink", .type = 'K', .gnu = true}, longLink + '\0') +
                  entry({.name = "truncated-name", .type = '2', .linkname = "short", .gnu = true}) +
                  entry({.name = "next", .gnu = true}, "z") + kEnd);
    EXPECT_EQ(l.error, "");
    ASSERT_EQ(l.headers.size(), 2u);
    EXPECT_EQ(l.headers[0].name, longName);
    EXPECT_EQ(l.headers[0].linkname, longLink);
    EXPECT_EQ(l.headers[1].name, "next");  // long names apply to one entry only
    EXPECT_EQ(l.data[1], "z");

    // One byte over the limit with all the data present, so the limit alone causes the error.
    auto tooLong = walk(entry({.name = "././@LongLink", .type = 'L', .gnu = true}, std::string(kMaxTarRecordBytes + 1, 'n')) + kEnd);
    EXPECT_EQ(tooLong.error, "tar: extended header too large");
}

TEST(TarReader, PaxRecordsFoldIntoTheirEntry) {
    const std::string records = paxRecord("path", "π/long path.txt") + paxRecord("linkpath", "target") +
                                paxRecord("size", "5") + paxRecord("mtime", "1700000001.25") +
                                paxRecord("comment", "ignored");
    // The first entry's own size field says 0 while five bytes follow. If the record did not win,
    // the block holding "12345" would be taken for the next header.
    auto l = walk(entry({.name = "PaxHeaders/x", .type = 'x'}, records) +
                  entry({.name = "short", .rawSize = octal(0, 12)}, "12345") +
                  entry({.name = "PaxHeaders/y", .type = 'x'}, paxRecord("mtime", "-1.5")) + entry({.name = "neg"}) +
                  entry({.name = "plain"}, "p") + kEnd);
    EXPECT_EQ(l.error, "");
    ASSERT_EQ(l.headers.size(), 3u);
    EXPECT_EQ(l.headers[0].name, "π/long path.txt");
    EXPECT_EQ(l.headers[0].linkname, "target");
    EXPECT_EQ(l.headers[0].size, 5);
    EXPECT_EQ(l.data[0], "12345");  // the record's size governs the data too
    EXPECT_EQ(l.headers[0].mtime, 1700000001);
    EXPECT_EQ(l.headers[0].mtimeNanos, 250000000);
    // Nanoseconds count forward from the whole second, so -1.5 becomes second -2 plus 500000000.
    EXPECT_EQ(l.headers[1].mtime, -2);
    EXPECT_EQ(l.headers[1].mtimeNanos, 500000000);
    EXPECT_EQ(l.headers[2].name, "plain");
    EXPECT_EQ(l.data[2], "p");

    // Of two extended headers in a row only the second applies: records do not
    // pile up across any number of them.
    auto twice = walk(entry({.name = "h1", .type = 'x'}, paxRecord("path", "first") + paxRecord("GNU.sparse.offset", "0")) +
                      entry({.name = "h2", .type = 'x'}, paxRecord("mtime", "5")) + entry({.name = "f"}, "d") + kEnd);
    EXPECT_EQ(twice.error, "");
    ASSERT_EQ(twice.headers.size(), 1u);
    EXPECT_EQ(twice.headers[0].name, "f");
    EXPECT_EQ(twice.headers[0].mtime, 5);
    // The sparse record of the first extended header must be gone too; otherwise the plain data
    // "d" would be read through a sparse map.
    EXPECT_FALSE(twice.headers[0].sparse);
    EXPECT_EQ(twice.data[0], "d");
}

TEST(TarReader, BadPaxRecordsAreErrors) {
    // Each text has one fault where it can. "9 pathx" and "11 path=abc" carry correct lengths, so
    // only the missing "=" or newline can be the cause, and paxRecord() makes well-formed records
    // around the two bad values.
    const std::string cases[] = {
        "5 path=x\n",                 // length does not match
        "99999999999 path=x\n",       // far past the end of the data
        "x path=y\n",                 // no length
        "9 pathx\n\n",                // no "="
        "11 path=abc",                // no newline
        paxRecord("size", "-1"),      // not a size
        paxRecord("mtime", "12:30"),  // not a time
    };
    for (const auto& rec : cases) {
        auto l = walk(entry({.name = "h", .type = 'x'}, rec) + entry({.name = "f"}) + kEnd);
        EXPECT_EQ(l.error, "tar: invalid PAX record") << rec;
    }
    // Declares more than the limit with just 4096 bytes behind it. The expected error is about
    // size, not an early end of the stream, so the declared size is enough for the refusal.
    auto endless = walk(header({.name = "h", .type = 'x', .size = kMaxTarRecordBytes + 1}) + std::string(4096, '9'));
    EXPECT_EQ(endless.error, "tar: extended header too large");
}

TEST(TarReader, GlobalHeaderIsAnEntryOfItsOwn) {
    auto l = walk(entry({.name = "pax_global_header", .type = 'g'}, paxRecord("comment", std::string(40, 'c'))) +
                  entry({.name = "a"}, "data") + kEnd);
    EXPECT_EQ(l.error, "");
    ASSERT_EQ(l.headers.size(), 2u);
    EXPECT_EQ(l.headers[0].name, "pax_global_header");
    EXPECT_EQ(l.headers[0].typeflag, 'g');
    EXPECT_EQ(l.headers[0].size, 0);
    // The header block does hold a time, as EntryFields fills one in by default, but a global
    // header describes no file, so it is reported without time, size or data.
    EXPECT_FALSE(l.headers[0].hasTime);
    EXPECT_EQ(l.data[0], "");
    EXPECT_EQ(l.data[1], "data");
}

TEST(TarReader, SparseFilesReadWholeWithTheirRealNameAndSize) {
    // Old GNU form: the real size and the first fragments in the header, more
    // fragments in an extension block before the data.
    EntryFields old{.name = "sparse.img", .type = 'S', .size = 1536, .gnu = true};
    // Puts the fragment (0, 512) at 386, the flag for a following extension block at 482 and the
    // real size 10000 at 483. The size field, 1536, counts only the stored bytes.
    old.patches = {{386, octal(0, 12) + octal(512, 12)}, {482, std::string(1, '\1')}, {483, octal(10000, 12)}};
    std::string ext(512, '\0');
    // Two more fragments, (4096, 512) and (9000, 512). The last ends at 9512, so the file closes
    // with a hole of 488 bytes.
    put(ext, 0, octal(4096, 12) + octal(512, 12) + octal(9000, 12) + octal(512, 12));
    const std::string oldData = std::string(512, 'a') + std::string(512, 'b') + std::string(512, 'c');
    std::string oldExpanded(10000, '\0');
    oldExpanded.replace(0, 512, std::string(512, 'a'));
    oldExpanded.replace(4096, 512, std::string(512, 'b'));
    oldExpanded.replace(9000, 512, std::string(512, 'c'));
    // PAX 1.0 form: name and real size as records, the map in front of the data.
    const std::string records = paxRecord("GNU.sparse.major", "1") + paxRecord("GNU.sparse.minor", "0") +
                                paxRecord("GNU.sparse.name", "real/sparse.bin") +
                                paxRecord("GNU.sparse.realsize", "3000");
    // The map reads as one fragment at 1000, 5 bytes long, and takes a whole block. The entry's
    // size of 517 includes that block, but the expanded file must not.
    const std::string paxData = pad("1\n1000\n5\n") + "hello";
    const std::string paxExpanded = std::string(1000, '\0') + "hello" + std::string(1995, '\0');
    // PAX 0.1 form: the map as one record.
    const std::string records01 = paxRecord("GNU.sparse.size", "20") + paxRecord("GNU.sparse.map", "2,3,10,2");
    // PAX 0.0 form: the map as repeated offset and length records.
    const std::string records00 = paxRecord("GNU.sparse.size", "20") + paxRecord("GNU.sparse.numblocks", "2") +
                                  paxRecord("GNU.sparse.offset", "2") + paxRecord("GNU.sparse.numbytes", "3") +
                                  paxRecord("GNU.sparse.offset", "10") + paxRecord("GNU.sparse.numbytes", "2");
    // header() is used for the old form because the extension block sits between header and data
    // and is not part of the size, which entry() could not express. The plain entry at the end
    // shows that the reader lands on the right block after each sparse form.
    const std::string archive = header(old) + ext + pad(oldData) +
                                entry({.name = "GNUSparseFile.0/sparse.bin", .type = 'x'}, records) +
                                entry({.name = "GNUSparseFile.0/sparse.bin"}, paxData) +
                                entry({.name = "x", .type = 'x'}, records01) + entry({.name = "m01"}, "xyzqr") +
                                entry({.name = "x", .type = 'x'}, records00) + entry({.name = "m00"}, "xyzqr") +
                                entry({.name = "after"}, "ok") + kEnd;
    // Three walks over the same archive: holes delivered as zeros by read(), data passed over
    // unread, and holes announced by skipHole(). Names and sizes must be the same in all three.
    for (auto [readData, skipHoles] : {std::pair{true, false}, {false, false}, {true, true}}) {
        auto l = walk(archive, readData, 100000, skipHoles);
        EXPECT_EQ(l.error, "");
        // Every hole is announced: only the stored bytes are read.
        if (skipHoles) {
            // Real size less stored bytes for each file: 8464 + 2995 + 2 * 15 = 11489.
            EXPECT_EQ(l.holeBytes, (10000u - 1536) + (3000u - 5) + 2 * (20u - 5));
        }
        ASSERT_EQ(l.headers.size(), 5u);
        EXPECT_EQ(l.headers[0].name, "sparse.img");
        EXPECT_EQ(l.headers[0].size, 10000);
        EXPECT_EQ(l.headers[1].name, "real/sparse.bin");
        EXPECT_EQ(l.headers[1].size, 3000);
        EXPECT_EQ(l.headers[2].size, 20);
        EXPECT_EQ(l.headers[3].name, "m00");
        EXPECT_EQ(l.headers[3].size, 20);
        EXPECT_EQ(l.headers[4].name, "after");
        if (readData) {
            EXPECT_TRUE(l.data[0] == oldExpanded);
            EXPECT_TRUE(l.data[1] == paxExpanded);
            // The map 2,3,10,2 puts "xyz" at bytes 2 to 4 and "qr" at 10 and 11; the other 15 of
            // the 20 bytes are zero.
            for (int i : {2, 3}) EXPECT_EQ(l.data[i], std::string("\0\0xyz\0\0\0\0\0qr", 12) + std::string(8, '\0'));
            EXPECT_EQ(l.data[4], "ok");
        }
    }
    // A map that claims more data than is stored, or fragments out of order.
    for (const char* map : {"0,600", "10,2,2,3", "19,5"}) {
        // The entry stores 5 bytes and has a real size of 20. The second and third maps also add
        // up to 5, so the fault lies in their offsets: 2 comes after 10, and 19 + 5 = 24 passes
        // the end.
        auto bad = walk(entry({.name = "x", .type = 'x'}, paxRecord("GNU.sparse.size", "20") + paxRecord("GNU.sparse.map", map)) +
                        entry({.name = "m"}, "xyzqr") + kEnd);
        EXPECT_EQ(bad.error, "tar: invalid sparse map") << map;
    }
}

TEST(TarReader, HeaderOffsetIsWhereTheEntrysFirstHeaderBlockLies) {
    const std::string first = entry({.name = "a"}, "x");
    // An extended header and the entry it describes: the entry begins at the former.
    const std::string withPax = entry({.name = "PaxHeaders/p", .type = 'x'}, paxRecord("path", "p/long.txt")) +
                                entry({.name = "short"}, std::string(200000, 'b'));
    const std::string last = entry({.name = "c"}, "yz");
    const std::string archive = first + withPax + last + kEnd;
    // With whole blocks these are 0, 1024 and 202752: the middle part is three blocks of headers
    // and records plus 200000 bytes padded to 200192.
    const std::vector<std::uint64_t> expect = {0, first.size(), first.size() + withPax.size()};
    for (size_t chunk : {511, 100000}) {
        for (bool readData : {false, true}) {
            ChunkReader src(archive, chunk);
            TarReader tar(src);
            std::vector<std::uint64_t> offsets;
            std::string buf(128 * 1024, '\0');  // large reads go straight into the caller's buffer
            for (;;) {
                auto more = tar.next();
                ASSERT_TRUE(more.ok());
                if (!*more) break;
                offsets.push_back(tar.headerOffset());
                // Leaves the data unread when readData is false, so next() must pass over it;
                // otherwise it ends only when read() gives 0. The offsets must not depend on which
                // of the two happened.
                while (readData) {
                    auto n = tar.read({buf.data(), buf.size()});
                    ASSERT_TRUE(n.ok());
                    if (*n == 0) break;
                }
            }
            EXPECT_EQ(offsets, expect) << "chunk " << chunk << " read " << readData;
        }
    }
}
