#include <gtest/gtest.h>
#include <lzma.h>

#include "archive/formats.hpp"
#include "support/drain.hpp"
#include "support/temp_dir.hpp"

using namespace cratelens;
using cratelens::testing::drain;
using cratelens::testing::TempDir;

namespace {

std::string octal(std::uint64_t v, size_t width) {
    std::string s(width - 1, '0');
    for (size_t i = width - 1; i-- > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
    return s + '\0';
}

// A ustar archive of plain files, with its end marker.
std::string ustar(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string out;
    for (const auto& [name, data] : files) {
        std::string b(512, '\0');
        b.replace(0, name.size(), name);
        b.replace(100, 8, octal(0644, 8));
        b.replace(108, 8, octal(0, 8));
        b.replace(116, 8, octal(0, 8));
        b.replace(124, 12, octal(data.size(), 12));
        b.replace(136, 12, octal(1700000000, 12));
        b[156] = '0';
        b.replace(257, 8, std::string("ustar\0" "00", 8));
        b.replace(148, 8, "        ");
        unsigned sum = 0;
        for (char c : b) sum += static_cast<unsigned char>(c);
        b.replace(148, 8, octal(sum, 7) + " ");
        out += b + data + std::string((512 - data.size() % 512) % 512, '\0');
    }
    return out + std::string(1024, '\0');
}

std::string xz(const std::string& data) {
    std::string out(data.size() + 4096, '\0');
    size_t pos = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                                data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
        ADD_FAILURE() << "xz encoding failed";
    out.resize(pos);
    return out;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
    return s;
}

}  // namespace

// A plain tar's entry is taken up at any byte straight from the file: what
// lies before it is not read.
TEST(TarFormats, PlainTarEntryRestartsAtAnyByte) {
    TempDir dir;
    const std::string a = pattern(100000);
    const std::string path = dir.write("a.tar", ustar({{"first.txt", "one"}, {"a.bin", a}, {"z.txt", "zed"}}));
    for (std::uint64_t at : {std::uint64_t{99990}, std::uint64_t{1}, std::uint64_t{100000}}) {
        auto found = tarFormat().findEntry(LocatedArchive::atDiskPath(path), "a.bin");
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ((*found)->size, 100000);
        auto data = (*found)->open();
        ASSERT_TRUE(data);
        Restartable* r = (*data)->restartable();
        ASSERT_NE(r, nullptr);
        auto got = r->restartNear(at);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, at);
        auto [out, err] = drain(**data, 3000);
        EXPECT_FALSE(err);
        EXPECT_EQ(out == a.substr(at), true) << at;
    }
    // Read from its start, the entry is the tar reader's as before.
    auto found = tarFormat().findEntry(LocatedArchive::atDiskPath(path), "z.txt");
    ASSERT_TRUE(found);
    auto data = (*found)->open();
    ASSERT_TRUE(data);
    EXPECT_EQ(drain(**data).first, "zed");
}

// A listing decodes an xz stream to its end: a check that fails there (past
// the tar end marker, where a read of the entries alone never looks) fails it.
TEST(TarFormats, ListingChecksTheWholeXzStream) {
    TempDir dir;
    std::string packed = xz(ustar({{"a.txt", "alpha"}, {"b.bin", pattern(20000)}}));
    auto listed = tarXzFormat().listFiles(LocatedArchive::atDiskPath(dir.write("a.tar.xz", packed)));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_TRUE(*listed);
    EXPECT_EQ((*listed)->size(), 2u);

    packed[packed.size() - 12] ^= 1;  // the stream footer's CRC32
    listed = tarXzFormat().listFiles(LocatedArchive::atDiskPath(dir.write("b.tar.xz", packed)));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "xz: damaged compressed data");

    listed = tarXzFormat().listFiles(LocatedArchive::atDiskPath(dir.write("c.tar.xz", "not xz at all")));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "xz: damaged xz header");
}

// An empty file holds no compressed stream at all: an error, as the
// compressors' own tools say, not an archive without entries.
TEST(TarFormats, EmptyCompressedFileIsAnError) {
    TempDir dir;
    const struct {
        ArchiveFormat& format;
        const char* name;
        const char* error;
    } cases[] = {{tarBzip2Format(), "e.tar.bz2", "bzip2: empty file"},
                 {tarZstdFormat(), "e.tar.zst", "zstd: empty file"},
                 {zstdFormat(), "e.zst", "zstd: empty file"},
                 {xzFormat(), "e.xz", "xz: empty file"}};
    for (const auto& c : cases) {
        auto listed = c.format.listFiles(LocatedArchive::atDiskPath(dir.write(c.name, "")));
        ASSERT_FALSE(listed) << c.name;
        EXPECT_EQ(listed.error().message(), c.error);
    }
    auto plain = tarFormat().listFiles(LocatedArchive::atDiskPath(dir.write("e.tar", "")));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(*plain);  // a plain tar of no bytes: no entries
}

// A single .xz file is one entry named after the file, read whole.
TEST(TarFormats, SingleXzFileIsOneEntry) {
    TempDir dir;
    const std::string body = pattern(50000);
    const std::string path = dir.write("notes.txt.xz", xz(body));
    auto listed = xzFormat().listFiles(LocatedArchive::atDiskPath(path));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ((*listed)->size(), 1u);
    EXPECT_EQ((**listed)[0].Name, "notes.txt");
    EXPECT_EQ((**listed)[0].Size, -1);
    auto found = xzFormat().findEntry(LocatedArchive::atDiskPath(path), "anything");
    ASSERT_TRUE(found);
    auto data = (*found)->open();
    ASSERT_TRUE(data);
    auto [out, err] = drain(**data);
    EXPECT_FALSE(err);
    EXPECT_EQ(out == body, true);
}
