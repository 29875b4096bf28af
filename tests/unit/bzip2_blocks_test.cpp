#include "archive/codecs/bzip2_blocks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/bzip2.hpp"
#include "support/drain.hpp"
#include "support/temp_dir.hpp"

using namespace cratelens;
using cratelens::testing::bzip2;
using cratelens::testing::drain;
using cratelens::testing::TempDir;

namespace {

// `n` bytes drawn from `alphabet`, no byte twice in a row (so that the
// compressor's run-length coding adds no byte of its own).
std::string drawn(const std::string& alphabet, size_t n) {
    std::string s;
    std::uint32_t x = 12345;
    while (s.size() < n) {
        x = x * 1103515245 + 12345;
        const char c = alphabet[(x >> 16) % alphabet.size()];
        if (s.empty() || s.back() != c) s += c;
    }
    return s;
}

// Whether the 48 bits at `bit` of `bytes` are `magic`.
bool magicAt(const std::string& bytes, std::uint64_t bit, std::uint64_t magic) {
    std::uint64_t v = 0;
    for (unsigned k = 0; k < 48; ++k) {
        const std::uint64_t b = bit + k;
        v = v << 1 | ((static_cast<unsigned char>(bytes[b / 8]) >> (7 - b % 8)) & 1);
    }
    return v == magic;
}

// A block's map of the bytes it uses follows its magic, CRC, a flag and a
// 24-bit pointer: these byte sets make the map spell a magic there, the first
// 48 bits of the map of ranges used and of the first two ranges.
const std::string kBlockMagicBytes = "\x21\x23\x24\x27\x2A\x2D\x2E\x31\x33\x36\x37\x39\x3B\x3C\x3F\x70\x90\xF0";
const std::string kEndMagicBytes = "\x31\x35\x37\x3A\x3B\x3C\x51\x53\x58\x5B\x60\x70\x90\xA0\xB0\xE0";
constexpr std::uint64_t kMapBit = 32 + 48 + 32 + 1 + 24;

struct Read {
    std::string data;
    std::optional<Error> error;
    std::vector<Bzip2BlockStart> starts;
};

Read readAll(File& file, std::optional<Bzip2BlockStart> from = std::nullopt, unsigned threads = 2) {
    Bzip2BlockReader reader(file, "bzip2", from, threads);
    reader.recordBlockStarts(0, 1000);
    auto [out, err] = drain(reader, 70000);
    return {std::move(out), std::move(err), reader.takeBlockStarts()};
}

}  // namespace

// Blocks are found at any bit offset (streams one after another, an empty
// stream among them, magics that occur by chance in a block's own bits,
// blocks of many megabytes) and decoded in order on one thread or two; the block starts noted take a read
// up again, each giving the data from there on.
TEST(Bzip2Blocks, DecodesBlocksInOrderFromTheStartOrAnyBlock) {
    TempDir dir;
    const std::string a = drawn("abcdefghijklmnopqrstuvwxyz0123456789 .,\n", 450000);
    const std::string b = drawn("ABCDEFGHIJ", 260000);
    const std::string chanceBlock = drawn(kBlockMagicBytes, 300000);
    const std::string chanceEnd = drawn(kEndMagicBytes, 300000);
    // Runs of zeros shrink to a fiftieth before the blocks are cut: each
    // block then holds more than the reader keeps, and is decoded again as
    // it is given out.
    const std::string large = std::string(3 * Bzip2BlockReader::kMaxHeldBlock, '\0') + a;
    const struct {
        const char* name;
        std::string packed, data;
    } cases[] = {
        {"one stream", bzip2(a, 1), a},
        {"three streams", bzip2(a, 1) + bzip2("", 9) + bzip2(b, 2), a + b},
        {"a block magic by chance", bzip2(chanceBlock, 1), chanceBlock},
        {"an end magic by chance", bzip2(chanceEnd, 1), chanceEnd},
        {"blocks larger than the reader holds", bzip2(large, 1), large},
    };
    ASSERT_TRUE(magicAt(cases[2].packed, kMapBit, 0x314159265359));
    ASSERT_TRUE(magicAt(cases[3].packed, kMapBit, 0x177245385090));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = File::open(dir.write("f.bz2", c.packed), O_RDONLY);
        ASSERT_TRUE(file);
        for (unsigned threads : {1u, 2u}) {
            Read whole = readAll(*file, std::nullopt, threads);
            ASSERT_FALSE(whole.error) << whole.error->message();
            EXPECT_EQ(whole.data == c.data, true) << threads;
            ASSERT_GE(whole.starts.size(), 2u);
            for (const Bzip2BlockStart& s : whole.starts) {
                Read part = readAll(*file, s);
                ASSERT_FALSE(part.error) << part.error->message();
                EXPECT_EQ(part.data == c.data.substr(s.unpacked), true) << s.unpacked;
            }
        }
    }
}

// Damage anywhere is an error, and nothing of a block that fails its checks
// is given out: what came before the error is the data's true beginning.
TEST(Bzip2Blocks, DamageIsAnErrorAndNoWrongByteIsGiven) {
    TempDir dir;
    const std::string a = drawn("abcdefghijklmnopqrstuvwxyz0123456789 .,\n", 450000);
    const std::string packed = bzip2(a, 1);
    std::string flipped = packed;
    flipped[packed.size() / 2] ^= 0x10;
    std::string streamCrc = packed;
    streamCrc[packed.size() - 2] ^= 0x01;  // the combined CRC's last bits
    const struct {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"a flipped bit in a block", flipped, "bzip2: damaged BZip2 data"},
        {"the stream's CRC", streamCrc, "bzip2: damaged BZip2 data"},
        {"cut in a block", packed.substr(0, packed.size() * 2 / 3), "bzip2: BZip2 data ends early"},
        {"cut before the end magic", packed.substr(0, packed.size() - 10), "bzip2: BZip2 data ends early"},
        {"bytes after the stream", packed + "junk after", "bzip2: damaged BZip2 data"},
        {"not bzip2", "PK\x03\x04 certainly not bzip2 data", "bzip2: damaged BZip2 data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = File::open(dir.write("d.bz2", c.bytes), O_RDONLY);
        ASSERT_TRUE(file);
        Read r = readAll(*file);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->message(), c.error);
        EXPECT_EQ(a.starts_with(r.data), true) << r.data.size();
    }
}
