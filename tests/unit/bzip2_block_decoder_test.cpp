#include "archive/codecs/bzip2_block_decoder.hpp"

#include <gtest/gtest.h>

#include "support/bzip2.hpp"

using namespace cratelens;
using cratelens::testing::bzip2;

namespace {

// `n` bits at `bit` of `bytes`, most significant first.
std::uint64_t bitsAt(const std::string& bytes, std::uint64_t bit, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned k = 0; k < n; ++k) {
        const std::uint64_t b = bit + k;
        v = v << 1 | ((static_cast<unsigned char>(bytes[b / 8]) >> (7 - b % 8)) & 1);
    }
    return v;
}

// The one block of a stream made by libbz2: its bits, its CRC and its level.
struct OneBlock {
    std::vector<std::uint8_t> bytes;  // the stream, then the decoder's padding
    std::uint64_t end = 0;            // where the end magic begins
    std::uint32_t crc = 0;
    unsigned level = 0;
};

OneBlock oneBlock(const std::string& data, int level) {
    const std::string packed = bzip2(data, level);
    OneBlock b;
    b.bytes.assign(packed.begin(), packed.end());
    b.bytes.resize(packed.size() + kBzip2BlockDecoderPadding);
    b.crc = static_cast<std::uint32_t>(bitsAt(packed, 32 + 48, 32));
    b.level = static_cast<unsigned>(level);
    // The end magic and the stream's CRC, then at most 7 bits to the byte.
    for (std::uint64_t e = packed.size() * 8 - 80; e + 87 >= packed.size() * 8; --e)
        if (bitsAt(packed, e, 48) == 0x177245385090) b.end = e;
    EXPECT_EQ(bitsAt(packed, 32, 48), 0x314159265359u);
    EXPECT_NE(b.end, 0u);
    return b;
}

std::string pseudoRandom(const std::string& alphabet, size_t n, std::uint32_t seed) {
    std::string s;
    while (s.size() < n) {
        seed = seed * 1103515245 + 12345;
        s += alphabet[(seed >> 16) % alphabet.size()];
    }
    return s;
}

}  // namespace

// Blocks of every shape decode to their bytes: one byte, an even and an odd
// count, every byte value, runs of every length (the run-length coding's
// counts from 0 to 251, and runs longer than one count holds), text, and the
// smallest block size.
TEST(Bzip2BlockDecoder, DecodesBlocksOfEveryShape) {
    std::string allBytes;
    for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
    std::string runs;
    for (int len = 1; len <= 300; ++len) runs += std::string(static_cast<size_t>(len), static_cast<char>('a' + len % 26));
    const struct {
        const char* name;
        std::string data;
        int level;
    } cases[] = {
        {"one byte", "x", 9},
        {"two bytes", "xy", 9},
        {"every byte value", pseudoRandom(allBytes, 200001, 7), 9},
        {"runs of every length", runs + runs + "tail", 9},
        {"text", pseudoRandom("the quick brown fox jumps over a lazy dog\n", 850000, 3), 9},
        {"the smallest block size", pseudoRandom("abcdefgh", 99000, 5), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OneBlock b = oneBlock(c.data, c.level);
        Bzip2BlockScratch scratch;
        std::vector<char> out{'<'};  // data already there are kept
        ASSERT_EQ(decodeBzip2Block(b.bytes.data(), 32, b.end, b.level, b.crc, 1 << 22, out, scratch),
                  Bzip2BlockOutcome::Decoded);
        EXPECT_EQ(std::string(out.begin(), out.end()) == "<" + c.data, true);
    }
}

// What does not decode here, or holds more than the caller keeps, is left
// over with nothing appended: a flipped bit, a CRC that does not match, an
// end elsewhere than the bits' end, a cut block, too small a limit.
TEST(Bzip2BlockDecoder, LeavesOverWhatItCannotVouchFor) {
    const std::string data = pseudoRandom("abcdefghijklmnopqrstuvwxyz \n", 300000, 9);
    const OneBlock good = oneBlock(data, 9);
    OneBlock flipped = good;
    flipped.bytes[flipped.bytes.size() / 3] ^= 0x04;
    const struct {
        const char* name;
        const OneBlock& block;
        std::uint64_t end;
        std::uint32_t crc;
        size_t maxOut;
    } cases[] = {
        {"a flipped bit", flipped, good.end, good.crc, 1 << 22},
        {"another CRC", good, good.end, good.crc ^ 1, 1 << 22},
        {"an end one bit later", good, good.end + 1, good.crc, 1 << 22},
        {"an end one bit earlier", good, good.end - 1, good.crc, 1 << 22},
        {"cut in half", good, good.end / 2, good.crc, 1 << 22},
        {"more than the caller holds", good, good.end, good.crc, data.size() - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bzip2BlockScratch scratch;
        std::vector<char> out{'<'};
        EXPECT_EQ(decodeBzip2Block(c.block.bytes.data(), 32, c.end, c.block.level, c.crc, c.maxOut, out, scratch),
                  Bzip2BlockOutcome::LeftOver);
        EXPECT_EQ(out, std::vector<char>{'<'});
    }
}
