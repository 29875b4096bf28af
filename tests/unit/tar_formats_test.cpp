#include <fcntl.h>
#include <gtest/gtest.h>
#include <isa-l/crc.h>
#include <lzma.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>

#include "archive/codecs/xz_blocks.hpp"
#include "archive/formats.hpp"
#include "archive/gzip/gzip_index.hpp"
#include "archive/tar/stream_resume_index.hpp"
#include "support/bzip2.hpp"
#include "support/drain.hpp"
#include "support/temp_dir.hpp"

using namespace cratelens;
using cratelens::testing::bzip2;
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

// An .xz stream cut into blocks of `blockSize` bytes, as `xz -T0` writes it.
std::string xzBlocks(const std::string& data, std::uint64_t blockSize) {
    lzma_mt mt{};
    mt.threads = 1;
    mt.block_size = blockSize;
    mt.preset = 0;
    mt.check = LZMA_CHECK_CRC32;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_encoder_mt(&s, &mt) != LZMA_OK) ADD_FAILURE() << "xz encoder";
    std::string out(data.size() + (1 << 20), '\0');
    s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    s.avail_in = data.size();
    s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    s.avail_out = out.size();
    while (lzma_code(&s, LZMA_FINISH) == LZMA_OK) {}
    out.resize(out.size() - s.avail_out);
    lzma_end(&s);
    return out;
}

// Zstandard frames of `frameSize` bytes of data each, one after another.
std::string zstdFrames(const std::string& data, size_t frameSize) {
    std::string out;
    for (size_t at = 0; at < data.size(); at += frameSize) {
        const size_t n = std::min(frameSize, data.size() - at);
        std::string frame(ZSTD_compressBound(n), '\0');
        const size_t got = ZSTD_compress(frame.data(), frame.size(), data.data() + at, n, 1);
        if (ZSTD_isError(got)) ADD_FAILURE() << "zstd encoder";
        out += frame.substr(0, got);
    }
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

namespace {

std::shared_ptr<const StreamResumeIndex> keptIndex(const std::string& path) {
    auto opened = File::open(path, O_RDONLY);
    if (!opened) return nullptr;
    auto id = FileIdentity::of(*opened);
    return id ? GzipIndexCache::shared().find<StreamResumeIndex>(*id) : nullptr;
}

std::string readEntry(ArchiveFormat& format, const std::string& path, const std::string& name) {
    auto found = format.findEntry(LocatedArchive::atDiskPath(path), name);
    if (!found) return "error: " + found.error().message();
    auto data = (*found)->open();
    if (!data) return "error: " + data.error().message();
    auto [out, err] = drain(**data);
    if (err) return "error: " + err->message();
    return out;
}

// Entries of 3 MiB each and more, so that blocks and frames fall inside them.
std::vector<std::pair<std::string, std::string>> bigEntries() {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 5; ++i) {
        std::string body = pattern((3 << 20) + i * 1000);
        body[i] = static_cast<char>('a' + i);  // each entry its own bytes
        files.emplace_back("dir/entry" + std::to_string(i) + ".bin", std::move(body));
    }
    files.emplace_back("last.txt", "the last entry");
    return files;
}

}  // namespace

// A listing of a multi-block .xz or a multi-frame .zst (several streams or
// skippable frames between them, too) leaves an index; every entry is then
// read from the block or frame that holds its headers, byte for byte what
// the tar holds, and the index keeps serving.
TEST(TarStreamIndex, EntriesAreReadFromTheBlockOrFrameThatHoldsThem) {
    TempDir dir;
    const auto files = bigEntries();
    const std::string tar = ustar(files);
    const std::string half1 = tar.substr(0, 7 << 20), half2 = tar.substr(7 << 20);
    const std::string skippable("\x50\x2A\x4D\x18\x04\x00\x00\x00" "abcd", 12);
    const struct {
        const char* name;
        ArchiveFormat& format;
        std::string packed;
    } cases[] = {
        {"blocks.tar.xz", tarXzFormat(), xzBlocks(tar, 1 << 20)},
        {"streams.tar.xz", tarXzFormat(), xzBlocks(half1, 3 << 20) + std::string(8, '\0') + xzBlocks(half2, 3 << 20)},
        {"frames.tar.zst", tarZstdFormat(), zstdFrames(tar, 1 << 20)},
        {"skippable.tar.zst", tarZstdFormat(), zstdFrames(half1, 2 << 20) + skippable + zstdFrames(half2, 2 << 20)},
        {"blocks.tar.bz2", tarBzip2Format(), bzip2(tar, 9)},
        {"streams.tar.bz2", tarBzip2Format(), bzip2(half1, 9) + bzip2(half2, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write(c.name, c.packed);
        auto listed = c.format.listFiles(LocatedArchive::atDiskPath(path));
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ((*listed)->size(), files.size());
        auto index = keptIndex(path);
        ASSERT_NE(index, nullptr);
        EXPECT_GE(index->points().size(), 2u);
        // Read in reverse, so that the last entries come before anything else.
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            EXPECT_EQ(readEntry(c.format, path, it->first) == it->second, true) << it->first;
            EXPECT_NE(keptIndex(path), nullptr) << "the index failed to serve " << it->first;
        }
        EXPECT_EQ(readEntry(c.format, path, "missing"), "error: http: no such file");
    }
}

// One block or one frame gives no place to start but the start: no index is
// kept and entries are read from the beginning.
TEST(TarStreamIndex, OneBlockOrFrameKeepsNoIndex) {
    TempDir dir;
    const std::string tar = ustar({{"a.txt", "alpha"}, {"b.bin", pattern(300000)}});
    const struct {
        const char* name;
        ArchiveFormat& format;
        std::string packed;
    } cases[] = {{"one.tar.xz", tarXzFormat(), xz(tar)},
                 {"one.tar.zst", tarZstdFormat(), zstdFrames(tar, tar.size())},
                 {"one.tar.bz2", tarBzip2Format(), bzip2(tar, 9)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write(c.name, c.packed);
        ASSERT_TRUE(c.format.listFiles(LocatedArchive::atDiskPath(path)));
        EXPECT_EQ(keptIndex(path), nullptr);
        EXPECT_EQ(readEntry(c.format, path, "b.bin") == pattern(300000), true);
    }
}

// A file rewritten after its listing is never read through the old index, and
// an index whose points no longer match the file's bytes gives way to a read
// from the start (and is dropped).
TEST(TarStreamIndex, ChangedFilesAndStalePointsAreReadFromTheStart) {
    TempDir dir;
    auto files = bigEntries();
    const std::string path = dir.write("x.tar.zst", zstdFrames(ustar(files), 1 << 20));
    ASSERT_TRUE(tarZstdFormat().listFiles(LocatedArchive::atDiskPath(path)));
    ASSERT_NE(keptIndex(path), nullptr);

    // Rewritten: the entry moves (a longer one before it), the old index is not used.
    files[0].second += std::string(5000, 'x');
    dir.write("x.tar.zst", zstdFrames(ustar(files), 1 << 20));
    EXPECT_EQ(keptIndex(path), nullptr);
    EXPECT_EQ(readEntry(tarZstdFormat(), path, "dir/entry4.bin") == files[4].second, true);

    // Listed again, then the index's points made to disagree with the file.
    ASSERT_TRUE(tarZstdFormat().listFiles(LocatedArchive::atDiskPath(path)));
    auto index = keptIndex(path);
    ASSERT_NE(index, nullptr);
    auto opened = File::open(path, O_RDONLY);
    ASSERT_TRUE(opened);
    const auto id = FileIdentity::of(*opened);
    ASSERT_TRUE(id);
    std::vector<StreamResumePoint> stale = index->points();
    for (auto& p : stale) p.fingerprint ^= 1;
    std::uint64_t header = 0;  // where entry4's header begins in the tar
    for (int i = 0; i < 4; ++i) header += 512 + (files[i].second.size() + 511) / 512 * 512;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> names;
    names.emplace_back(TarHeaderOffsets::nameHash("dir/entry4.bin"), header);
    GzipIndexCache::shared().put(*id, std::make_shared<StreamResumeIndex>(std::move(stale), std::vector<XzBlock>{},
                                                                          TarHeaderOffsets(std::move(names))));
    EXPECT_EQ(readEntry(tarZstdFormat(), path, "dir/entry4.bin") == files[4].second, true);
    EXPECT_EQ(keptIndex(path), nullptr);
}

// The blocks of an .xz file from its own index, decoded from any one of them
// on; a block whose data are damaged fails its check.
TEST(TarStreamIndex, XzBlocksDecodeFromAnyBlock) {
    TempDir dir;
    const std::string data = pattern(5 << 20);
    std::string packed = xzBlocks(data, 1 << 20);
    const std::string path = dir.write("d.xz", packed);
    auto file = File::open(path, O_RDONLY);
    ASSERT_TRUE(file);
    auto blocks = readXzBlocks(*file, "xz");
    ASSERT_TRUE(blocks) << blocks.error().message();
    ASSERT_EQ(blocks->size(), 5u);
    for (size_t k : {size_t{0}, size_t{3}, size_t{4}}) {
        auto reader = makeXzBlockReader(*file, *blocks, k, "xz", 64 << 20);
        auto [out, err] = drain(*reader);
        EXPECT_FALSE(err) << err->message();
        EXPECT_EQ(out == data.substr((*blocks)[k].unpackedOffset), true) << k;
    }
    packed[(*blocks)[3].packedOffset + 40] ^= 0x55;
    const std::string bad = dir.write("bad.xz", packed);
    auto badFile = File::open(bad, O_RDONLY);
    ASSERT_TRUE(badFile);
    auto reader = makeXzBlockReader(*badFile, *blocks, 2, "xz", 64 << 20);
    auto [out, err] = drain(*reader);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "xz: damaged compressed data");
    // Block 2 whole; block 3 fails at its check.
    const std::uint64_t intact = (*blocks)[3].unpackedOffset - (*blocks)[2].unpackedOffset;
    ASSERT_GE(out.size(), intact);
    EXPECT_LE(out.size(), (*blocks)[4].unpackedOffset - (*blocks)[2].unpackedOffset);
    EXPECT_EQ(out.substr(0, intact) == data.substr((*blocks)[2].unpackedOffset, intact), true);
}

// An entry read through an index is checked against the CRC-32 its listing
// took of its data: a CRC that does not match (a file damaged since, a point
// that does not hold) fails the read before its last byte is given.
TEST(TarStreamIndex, EntriesReadThroughAnIndexAreCheckedAgainstTheListingsCrc) {
    TempDir dir;
    const auto files = bigEntries();
    const std::string tar = ustar(files);
    const std::string tarPath = dir.write("t.tar", tar);
    const std::string gzPath = (dir.path / "t.tar.gz").string();
    ASSERT_EQ(std::system(("gzip -1 -c '" + tarPath + "' > '" + gzPath + "'").c_str()), 0);
    const struct {
        const char* name;
        ArchiveFormat& format;
        std::string path;
    } cases[] = {{"tar.zst", tarZstdFormat(), dir.write("t.tar.zst", zstdFrames(tar, 1 << 20))},
                 {"tar.bz2", tarBzip2Format(), dir.write("t.tar.bz2", bzip2(tar, 9))},
                 {"tar.gz", tarGzFormat(), gzPath}};
    std::uint64_t header = 0;  // where entry4's header begins in the tar
    for (int i = 0; i < 4; ++i) header += 512 + (files[i].second.size() + 511) / 512 * 512;
    const std::string& body = files[4].second;
    const std::uint32_t crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.format.listFiles(LocatedArchive::atDiskPath(c.path)));
        auto opened = File::open(c.path, O_RDONLY);
        ASSERT_TRUE(opened);
        const auto id = FileIdentity::of(*opened);
        ASSERT_TRUE(id);
        auto any = GzipIndexCache::shared().findAny(*id);
        ASSERT_NE(any, nullptr);
        for (std::uint32_t listed : {crc, crc ^ 0x800}) {
            TarHeaderOffsets entries({{TarHeaderOffsets::nameHash("dir/entry4.bin"), header}});
            entries.setDataCrcs({{header, listed}});
            if (auto gz = std::dynamic_pointer_cast<const GzipIndex>(any))
                GzipIndexCache::shared().put(*id, std::make_shared<GzipIndex>(gz->points(), std::move(entries)));
            else if (auto s = std::dynamic_pointer_cast<const StreamResumeIndex>(any))
                GzipIndexCache::shared().put(*id, std::make_shared<StreamResumeIndex>(s->points(), s->xzBlocks(),
                                                                                      std::move(entries),
                                                                                      s->bzip2Blocks()));
            auto found = c.format.findEntry(LocatedArchive::atDiskPath(c.path), "dir/entry4.bin");
            ASSERT_TRUE(found) << found.error().message();
            auto data = (*found)->open();
            ASSERT_TRUE(data);
            auto [out, err] = drain(**data, 100000);
            if (listed == crc) {
                EXPECT_FALSE(err) << err->message();
                EXPECT_EQ(out == body, true);
            } else {
                ASSERT_TRUE(err);
                EXPECT_EQ(err->message(), "tar: the entry's data do not match their checksum");
                EXPECT_EQ(out == body.substr(0, body.size() - 1), true) << out.size();
            }
        }
    }
}
