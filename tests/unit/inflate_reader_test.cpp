/*
 * Checks that InflateReader turns a raw deflate stream into its text and stops at the stream's end
 * even when other bytes follow. unhex builds the fixture, drain pulls a reader dry through a
 * buffer of a chosen size, and the first test then asks the same reader for its checksum and
 * unused input. The second test expects an error, not a quiet end, from bad input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/chunk_reader.hpp"
#include "archive/deflate/inflate_reader.hpp"

using namespace cratelens;
using cratelens::testing::ChunkReader;

namespace {

std::string unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Raw deflate of "hello hello hello hello\n" followed by the bytes "TRAILER".
const std::string kDeflated = unhex("cb48cdc9c957c84027b900") + "TRAILER";

std::string drain(Reader& r, size_t bufSize) {
    std::string out;
    std::string buf(bufSize, '\0');
    for (;;) {
        auto n = r.read({buf.data(), buf.size()});
        EXPECT_TRUE(n.ok()) << n.error().message();
        if (!n || *n == 0) return out;
        out.append(buf.data(), *n);
    }
}

}  // namespace

TEST(InflateReader, DecodesAndHandsBackWhatFollowsTheStream) {
    // kDeflated is 18 bytes, 11 of stream and 7 of trailer, so these sizes run from one byte to
    // more than the whole input.
    for (size_t chunk : {1, 3, 7, 64}) {
        ChunkReader src(kDeflated, chunk);
        InflateReader inflate(src);
        EXPECT_EQ(drain(inflate, 5), "hello hello hello hello\n") << "chunk " << chunk;
        EXPECT_EQ(inflate.crc32(), 0x0b598800u);
        auto rest = inflate.leftover();
        std::string after(rest.data(), rest.size());
        // The source may not have been read to its end; what was read past the
        // stream must be a prefix of the trailer.
        EXPECT_EQ(std::string("TRAILER").substr(0, after.size()), after) << "chunk " << chunk;
    }
}

TEST(InflateReader, TruncatedAndCorruptInputAreErrors) {
    ChunkReader truncated(kDeflated.substr(0, 5), 64);
    InflateReader a(truncated);
    std::string buf(64, '\0');
    Result<size_t> n = size_t{0};
    do n = a.read({buf.data(), buf.size()});
    while (n && *n > 0);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), "inflate: unexpected EOF");

    // The low three bits of 0xff announce a final block of type 3, which deflate reserves, so the
    // first block header is already invalid.
    ChunkReader garbage(std::string("\xff\xff\xff\xff\xff\xff", 6), 64);
    InflateReader b(garbage);
    auto m = b.read({buf.data(), buf.size()});
    EXPECT_FALSE(m.ok());
}
