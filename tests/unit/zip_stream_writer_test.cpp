/*
 * Drives a streaming ZIP writer with readers as input and a sink callback as output, then examines
 * what reached the sink. One archive is saved to a temporary directory and judged by outside ZIP
 * tools; the ZIP64 cases instead decode the end records byte by byte from the tail of the stream.
 * Where an archive is examined, finish() has to come after the last entry and before the first
 * look at the output. The closing tests cover download header names and the check for file endings
 * that are already compressed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "delivery/content_disposition.hpp"
#include "delivery/zip_stream_writer.hpp"
#include "support/chunk_reader.hpp"
#include "support/expect_ok.hpp"

using namespace cratelens;
using cratelens::testing::ChunkReader;
namespace fs = std::filesystem;

namespace {

// Decodes a little-endian number by starting at its highest byte and shifting down: 50 4B 05 06
// gives 0x06054b50. The cast to unsigned char keeps bytes from 0x80 up from sign-extending over
// the rest. The caller must keep at + bytes inside b, and bytes at 8 or less.
std::uint64_t le(std::string_view b, size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

// Zeros without end of size `n`, handed out in the reader's own buffer size.
class ZeroReader : public Reader {
public:
    explicit ZeroReader(std::uint64_t n) : left_(n) {}
    Result<size_t> read(std::span<char> buf) override {
        // The minimum is taken in 64 bits before narrowing, so a remainder above 4 GiB is not cut
        // off. Once left_ is 0, read returns 0.
        const size_t n = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), left_));
        std::memset(buf.data(), 0, n);
        left_ -= n;
        return n;
    }

private:
    std::uint64_t left_;
};

// A sink that counts what passes and keeps only its last bytes: the end
// records of a ZIP larger than memory can be read from there.
struct TailSink {
    std::uint64_t total = 0;
    std::string tail;
    // The callback holds a pointer to this object, so the TailSink must stay in place for as long
    // as the writer may call it.
    ZipSink sink() {
        return [this](std::string_view b) -> Status {
            total += b.size();
            tail.append(b);
            // Trimming starts above 4 MiB and leaves the last 2 MiB, so the move happens once per
            // couple of megabytes rather than on each write. total minus tail.size() is the stream
            // offset of tail[0].
            if (tail.size() > (1u << 22)) tail.erase(0, tail.size() - (1u << 21));
            return Ok;
        };
    }
};

ZipEntryHeader entry(std::string name, std::int64_t sizeHint = -1, bool deflate = true,
                     std::optional<std::int64_t> modTime = std::nullopt, std::uint32_t mode = 0) {
    ZipEntryHeader h;
    h.name = std::move(name);
    h.sizeHint = sizeHint;
    h.deflate = deflate;
    h.modTime = modTime;
    h.mode = mode;
    return h;
}

// Python's zipfile reads the ZIP back; its script's failures fail the test.
void checkWithPython(const fs::path& zip, const std::string& script) {
    const fs::path py = zip.parent_path() / "check.py";
    // The temporary stream closes at the end of this statement, so the script is on disk before
    // Python starts.
    std::ofstream(py) << "import sys, zipfile, time\nz = zipfile.ZipFile(sys.argv[1])\n" << script;
    const std::string cmd = "/usr/bin/python3 " + py.string() + " " + zip.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << script;
    EXPECT_EQ(std::system(("unzip -tqq " + zip.string()).c_str()), 0);
}

class ZipStreamWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir = fs::temp_directory_path() / ("zipw-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(ZipStreamWriterTest, EntriesReadBackWithNamesTimesAndMethods) {
    // A fixed seed gives the same bytes on each run.
    std::mt19937 rng(7);
    std::string noise(300'000, '\0');
    for (char& ch : noise) ch = static_cast<char>(rng());
    std::string text;
    for (int i = 0; i < 40'000; ++i) text += "line " + std::to_string(i) + "\n";

    std::string out;
    ZipStreamWriter zip([&](std::string_view b) -> Status {
        out.append(b);
        return Ok;
    });
    // An even second, which DOS time can hold exactly. The noise entry uses t + 1: its DOS time
    // falls back to t, while its UT field keeps 1600000001.
    const std::int64_t t = 1'600'000'000;
    ASSERT_OK(zip.addDirectory(entry("目录", -1, true, t)));
    ChunkReader textReader(text, 1000);  // deflated across many reads, size unknown beforehand
    ASSERT_OK(zip.addFile(entry("目录/文字.txt", -1, true, t, 0755), textReader));
    ChunkReader noiseReader(noise, 1 << 20);
    ASSERT_OK(zip.addFile(entry("目录/noise.jpg", static_cast<std::int64_t>(noise.size()), false, t + 1),
                          noiseReader));
    ChunkReader empty("", 1);
    // No time and no mode are given, so the script expects the DOS minimum of 1980-01-01 and
    // permissions 0644.
    ASSERT_OK(zip.addFile(entry("empty", 0), empty));
    ASSERT_OK(zip.finish());
    EXPECT_EQ(zip.bytesWritten(), out.size());
    // The text is 428,890 bytes, so the limit is 300,000 + 142,963 = 442,963; storing the text as
    // it is would exceed that.
    EXPECT_LT(out.size(), noise.size() + text.size() / 3);  // the text was compressed

    const fs::path path = dir / "a.zip";
    std::ofstream(path, std::ios::binary) << out;
    std::ofstream(dir / "text") << text;
    std::ofstream(dir / "noise", std::ios::binary) << noise;
    // The directory was added without a trailing slash, yet is expected back with one. Bit 0x800
    // marks names as UTF-8, and the upper 16 bits of external_attr hold the Unix type and mode. In
    // the UT field, + 5 skips the id, the length and the flags byte to reach the four-byte time.
    checkWithPython(path, R"(
d = sys.argv[1].rsplit('/', 1)[0]
i = {x.filename: x for x in z.infolist()}
assert list(i) == ['目录/', '目录/文字.txt', '目录/noise.jpg', 'empty'], list(i)
assert z.read('目录/文字.txt') == open(d + '/text', 'rb').read()
assert z.read('目录/noise.jpg') == open(d + '/noise', 'rb').read()
assert z.read('empty') == b''
assert i['目录/文字.txt'].compress_type == zipfile.ZIP_DEFLATED
assert i['目录/noise.jpg'].compress_type == zipfile.ZIP_STORED
assert all(x.flag_bits & 0x800 for x in i.values())
assert i['目录/'].is_dir() and (i['目录/'].external_attr >> 16) == 0o40755
assert (i['目录/文字.txt'].external_attr >> 16) == 0o100755
assert (i['empty'].external_attr >> 16) == 0o100644
assert i['目录/文字.txt'].date_time == time.localtime(1600000000)[:6], i['目录/文字.txt'].date_time
assert i['目录/noise.jpg'].date_time == time.localtime(1600000000)[:6]  # DOS time keeps even seconds
assert i['empty'].date_time == (1980, 1, 1, 0, 0, 0)
ut = i['目录/noise.jpg'].extra
assert int.from_bytes(ut[ut.find(b'UT\x05\x00') + 5:][:4], 'little') == 1600000001
)");
}

// The ZIP64 records appear exactly when a size, an offset or the count needs them.
TEST_F(ZipStreamWriterTest, Zip64OnlyPastTheLimits) {
    // 65,534 entries: the plain end record can still hold the count.
    for (std::uint64_t count : {65'534u, 65'535u}) {
        TailSink sink;
        ZipStreamWriter zip(sink.sink());
        for (std::uint64_t i = 0; i < count; ++i) {
            ChunkReader empty("", 1);
            ASSERT_OK(zip.addFile(entry(std::to_string(i), 0), empty));
        }
        ASSERT_OK(zip.finish());
        const std::string& b = sink.tail;
        ASSERT_EQ(le(b, b.size() - 22, 4), 0x06054b50u);
        // The ZIP64 locator is 20 bytes long and sits right before the 22-byte end record, hence
        // 42 from the end.
        const bool zip64 = le(b, b.size() - 42, 4) == 0x07064b50u;
        EXPECT_EQ(zip64, count == 65'535u) << count;
        // 0xFFFF in the count field means "see the ZIP64 record", so 65,535 itself can't be stored
        // there.
        EXPECT_EQ(le(b, b.size() - 12, 2), count == 65'535u ? 0xFFFFu : count);
        if (zip64) {
            EXPECT_EQ(le(b, b.size() - 22 - 20 - 56 + 24, 8), count);
        }
    }
}

TEST_F(ZipStreamWriterTest, Zip64ForAnEntryPastFourGiBAndTheOffsetsAfterIt) {
    // 4,294,967,306 bytes, 11 more than the largest 32-bit value.
    const std::uint64_t big = (4ull << 30) + 10;
    TailSink sink;
    ZipStreamWriter zip(sink.sink());
    ZeroReader zeros(big);
    ASSERT_OK(zip.addFile(entry("big", static_cast<std::int64_t>(big), false), zeros));
    ChunkReader small("after", 5);
    ASSERT_OK(zip.addFile(entry("after", 5, false), small));
    ASSERT_OK(zip.finish());

    const std::string& b = sink.tail;
    const std::uint64_t eocd = b.size() - 22;
    ASSERT_EQ(le(b, eocd, 4), 0x06054b50u);
    EXPECT_EQ(le(b, eocd + 16, 4), 0xFFFFFFFFu);  // the directory's offset is past 4 GiB
    ASSERT_EQ(le(b, eocd - 20, 4), 0x07064b50u);
    // The locator and the end records hold offsets from the start of the stream; subtracting
    // tailStart turns them into indexes into the kept tail.
    const std::uint64_t zip64End = le(b, eocd - 20 + 8, 8);
    const std::uint64_t tailStart = sink.total - b.size();
    const std::uint64_t end64 = zip64End - tailStart;
    ASSERT_EQ(le(b, end64, 4), 0x06064b50u);
    const std::uint64_t central = le(b, end64 + 48, 8) - tailStart;

    // "big": both sizes in its ZIP64 field; its offset 0 fits.
    ASSERT_EQ(le(b, central, 4), 0x02014b50u);
    EXPECT_EQ(le(b, central + 20, 4), 0xFFFFFFFFu);
    EXPECT_EQ(le(b, central + 24, 4), 0xFFFFFFFFu);
    const std::uint64_t nameLen = le(b, central + 28, 2), extraLen = le(b, central + 30, 2);
    const std::uint64_t extra = central + 46 + nameLen;
    EXPECT_EQ(le(b, extra, 2), 1u);
    // 16 bytes are the two 8-byte sizes alone: a value that fits its 32-bit field is left out of
    // the ZIP64 field.
    EXPECT_EQ(le(b, extra + 2, 2), 16u);
    EXPECT_EQ(le(b, extra + 4, 8), big);
    EXPECT_EQ(le(b, extra + 12, 8), big);
    EXPECT_EQ(le(b, central + 42, 4), 0u);

    // "after": small sizes, its offset in the ZIP64 field.
    const std::uint64_t second = central + 46 + nameLen + extraLen;
    ASSERT_EQ(le(b, second, 4), 0x02014b50u);
    EXPECT_EQ(le(b, second + 20, 4), 5u);
    EXPECT_EQ(le(b, second + 42, 4), 0xFFFFFFFFu);
    const std::uint64_t extra2 = second + 46 + le(b, second + 28, 2);
    EXPECT_EQ(le(b, extra2, 2), 1u);
    EXPECT_EQ(le(b, extra2 + 2, 2), 8u);
    // Local header (30 + 3 + 20) + data + descriptor (4 + 4 + 16).
    EXPECT_EQ(le(b, extra2 + 4, 8), 30 + 3 + 20 + big + 24);
}

TEST_F(ZipStreamWriterTest, ASinkFailureStopsTheWriter) {
    int calls = 0;
    ZipStreamWriter zip([&](std::string_view) -> Status {
        ++calls;
        return Error("broken pipe");
    });
    ZeroReader zeros(10u << 20);
    EXPECT_FALSE(zip.addFile(entry("z", -1, false), zeros).ok());
    // The first error ends addFile with most of the 10 MiB unsent, and the sink is not called
    // again.
    EXPECT_EQ(calls, 1);
}

TEST(ContentDisposition, AsciiFallbackAndEncodedName) {
    EXPECT_EQ(attachmentDisposition("plain.txt"), "attachment; filename=\"plain.txt\"; filename*=UTF-8''plain.txt");
    // The fallback has one underscore per character, not per UTF-8 byte: two for 照片, though it
    // encodes to six bytes.
    EXPECT_EQ(dispositionWithName("inline", "照片 1.jpg"),
              "inline; filename=\"__ 1.jpg\"; filename*=UTF-8''%E7%85%A7%E7%89%87%201.jpg");
    // The literal is split after \x01 because the hex escape would otherwise take the d as another
    // digit.
    EXPECT_EQ(asciiFallbackName("a\"b\\c\x01" "d\x7f" "é"), "a_b_c_d__");
    // The quoted form may keep %, ; and ', but the encoded form must escape them, as ' separates
    // its charset and language parts.
    EXPECT_EQ(attachmentDisposition("50%;x'y"), "attachment; filename=\"50%;x'y\"; filename*=UTF-8''50%25%3Bx%27y");
}

TEST(AlreadyCompressed, ByEnding) {
    // Case is ignored and the last ending decides, so x.tar.gz counts while c.tar does not; a bare
    // "jpg" has no dot and so no ending.
    for (const char* yes : {"a/B.JPG", "v.mkv", "x.tar.gz", "s.mp3", "d.docx"}) EXPECT_TRUE(isAlreadyCompressed(yes)) << yes;
    for (const char* no : {"a.txt", "b.bmp", "c.tar", "jpg", "d.wav"}) EXPECT_FALSE(isAlreadyCompressed(no)) << no;
}

}  // namespace
