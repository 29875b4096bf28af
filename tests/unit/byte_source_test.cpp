// The shared pieces the archive readers parse with: the little-endian byte
// cursor, the buffered reader, and exact positioned reads of a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/buffered_reader.hpp"
#include "common/byte_cursor.hpp"
#include "common/file.hpp"
#include "common/file_range_reader.hpp"
#include "support/chunk_reader.hpp"

using namespace cratelens;
using cratelens::testing::ChunkReader;
namespace fs = std::filesystem;

TEST(ByteCursor, ReadsLittleEndianFieldsInOrder) {
    const std::string_view bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\xff", 17);
    ByteCursor c(bytes);
    EXPECT_EQ(c.u8(), 0x01);
    EXPECT_EQ(c.u16(), 0x0302);
    EXPECT_EQ(c.u32(), 0x07060504u);
    EXPECT_EQ(c.u64(), 0x0f0e0d0c0b0a0908ull);
    EXPECT_EQ(c.remaining(), 2u);
    ByteCursor rest = c.sub(2);
    EXPECT_EQ(rest.u8(), 0x10);
    EXPECT_EQ(rest.u8(), 0xff);  // bytes are unsigned whatever char is
    EXPECT_FALSE(c.truncated());
    EXPECT_FALSE(rest.truncated());
    EXPECT_EQ(c.remaining(), 0u);
}

TEST(ByteCursor, ReadPastTheEndGivesZeroAndStaysTruncated) {
    const std::string_view bytes("\x01\x02\x03", 3);
    ByteCursor c(bytes);
    EXPECT_EQ(c.u32(), 0u);  // three bytes cannot make four
    EXPECT_TRUE(c.truncated());
    EXPECT_EQ(c.remaining(), 0u);
    EXPECT_EQ(c.u8(), 0u);  // nothing after a failed read reads again
    EXPECT_TRUE(c.bytes(0).empty());
    EXPECT_TRUE(c.sub(0).truncated());

    ByteCursor s(bytes);
    s.skip(2);
    EXPECT_EQ(s.text(1), "\x03");
    s.skip(0);
    EXPECT_FALSE(s.truncated());
    s.skip(1);
    EXPECT_TRUE(s.truncated());
}

namespace {
std::string counting(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}
}  // namespace

// Every way of reading gives the source's bytes in order, whatever the pieces
// the source hands out and however the reads fall on the buffer's edges.
TEST(BufferedReader, MixedReadsGiveTheSourceInOrder) {
    const std::string data = counting(5000);
    for (size_t chunk : {1, 7, 64, 5000}) {
        ChunkReader source(data, chunk);
        BufferedReader in(source, 64, 100);
        std::string got;
        char buf[300];
        auto n = in.readFull({buf, 10});  // through the buffer
        ASSERT_TRUE(n && *n == 10);
        got.append(buf, 10);
        auto piece = in.take(150);  // larger than the buffer: it grows
        ASSERT_TRUE(piece && piece->size() == 150);
        got.append(piece->data(), piece->size());
        auto b = in.readByte();
        ASSERT_TRUE(b && *b >= 0);
        got.push_back(static_cast<char>(*b));
        EXPECT_EQ(in.position(), 161u);
        auto skipped = in.skip(39);
        ASSERT_TRUE(skipped && *skipped == 39);
        got.append(data, 161, 39);
        while (got.size() < data.size()) {
            auto r = in.read({buf, got.size() % 2 ? size_t{300} : size_t{20}});  // direct reads and buffered ones
            ASSERT_TRUE(r && *r > 0) << "chunk " << chunk;
            got.append(buf, *r);
        }
        EXPECT_EQ(got, data) << "chunk " << chunk;
        EXPECT_EQ(in.position(), data.size());
        auto end = in.read({buf, 300});
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, 0u);
        EXPECT_EQ(in.readByte().value(), -1);
    }
}

TEST(BufferedReader, ShortAtTheEndAndBytesPutBack) {
    const std::string data = counting(100);
    ChunkReader source(data, 9);
    BufferedReader in(source, 16);
    char buf[200];
    ASSERT_EQ(in.readFull({buf, 30}).value(), 30u);
    // Bytes put back are read again, before what is still buffered, and the
    // position counts them as not handed out; more than fits in front of the
    // buffer still comes back in order.
    in.unread({buf + 10, 20});
    EXPECT_EQ(in.position(), 10u);
    auto again = in.take(25);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::string(again->data(), again->size()), data.substr(10, 25));
    in.unread({data.data() + 33, 2});
    auto tail = in.take(200);  // fewer only where the source ends
    ASSERT_TRUE(tail);
    EXPECT_EQ(std::string(tail->data(), tail->size()), data.substr(33));
    EXPECT_EQ(in.skip(5).value(), 0u);
    EXPECT_EQ(in.position(), 100u);
}

TEST(FileReads, ExactReadFailsNamingTheFileWhenItEndsFirst) {
    const fs::path path = fs::temp_directory_path() / ("cratelens-pread-" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary) << "0123456789";
    auto file = File::open(path.string(), O_RDONLY);
    ASSERT_TRUE(file);
    char buf[6];
    EXPECT_FALSE(file->preadExact(buf, 4));
    EXPECT_EQ(std::string(buf, 6), "456789");
    auto past = file->preadExact(buf, 5);
    ASSERT_TRUE(past);
    EXPECT_EQ(past->message(), "read " + path.string() + ": unexpected end of file");

    FileRangeReader range(*file, 2, 12);  // the range runs past the file's end
    std::string got;
    for (;;) {
        auto n = range.read(buf);
        if (!n) {
            EXPECT_EQ(n.error().message(), "read " + path.string() + ": unexpected end of file");
            break;
        }
        ASSERT_GT(*n, 0u);
        got.append(buf, *n);
    }
    EXPECT_EQ(got, "23456789");
    fs::remove(path);
}
