// Our bzip2 block decoder must never claim a block that libbz2 does not give
// the same bytes for. The input's first byte picks the level; the rest, cut in
// two, is data packed by libbz2 as one block and a list of bytes to alter in
// the packed block (position, value) before both decoders read it.
#include <bzlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/codecs/bzip2_block_decoder.hpp"

using namespace cratelens;

namespace {

std::uint64_t bitsAt(const std::vector<std::uint8_t>& bytes, std::uint64_t bit, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned k = 0; k < n; ++k) {
        const std::uint64_t b = bit + k;
        v = v << 1 | ((bytes[b / 8] >> (7 - b % 8)) & 1);
    }
    return v;
}

// libbz2's reading of a whole stream; false when it fails.
bool oracle(const std::vector<std::uint8_t>& packed, size_t size, size_t maxOut, std::string& out) {
    out.assign(maxOut + 1, '\0');
    unsigned n = static_cast<unsigned>(out.size());
    std::vector<char> in(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size));
    if (BZ2_bzBuffToBuffDecompress(out.data(), &n, in.data(), static_cast<unsigned>(in.size()), 0, 0) != BZ_OK)
        return false;
    out.resize(n);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int level = 1 + data[0] % 9;
    const size_t split = 1 + (size - 1) / 2 + (data[0] >> 4) % 8;
    const size_t plainSize = std::min(split, size) - 1;
    const std::string plain(reinterpret_cast<const char*>(data + 1), plainSize);
    if (plain.size() > 90000) return 0;  // one block at every level

    std::vector<std::uint8_t> packed(plain.size() + plain.size() / 50 + 1024);
    unsigned packedSize = static_cast<unsigned>(packed.size());
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(packed.data()), &packedSize,
                                 const_cast<char*>(plain.data()), static_cast<unsigned>(plain.size()), level, 0,
                                 0) != BZ_OK)
        abort();
    if (plain.empty()) return 0;  // no block
    const std::uint64_t totalBits = std::uint64_t{packedSize} * 8;
    std::uint64_t end = 0;
    for (std::uint64_t e = totalBits - 80; e + 87 >= totalBits; --e)
        if (bitsAt(packed, e, 48) == 0x177245385090) end = e;
    if (end == 0) abort();
    const auto crc = static_cast<std::uint32_t>(bitsAt(packed, 32 + 48, 32));

    // Bytes altered inside the block's coded bits (after its header and CRC).
    const size_t firstCoded = (32 + 48 + 32) / 8 + 1;
    bool altered = false;
    for (size_t i = std::min(split, size); i + 1 < size; i += 2) {
        const size_t span = end / 8 > firstCoded ? end / 8 - firstCoded : 0;
        if (span == 0) break;
        std::uint8_t& b = packed[firstCoded + data[i] % span];
        altered = altered || b != data[i + 1];
        b = data[i + 1];
    }
    packed.resize(packedSize + kBzip2BlockDecoderPadding);

    Bzip2BlockScratch scratch;
    std::vector<char> out;
    const size_t maxOut = 100000 * static_cast<size_t>(level);
    if (decodeBzip2Block(packed.data(), 32, end, static_cast<unsigned>(level), crc, maxOut, out, scratch) !=
        Bzip2BlockOutcome::Decoded) {
        if (!altered) abort();  // a block as libbz2 writes it is ours to decode
        return 0;               // left to libbz2
    }
    std::string expected;
    if (!oracle(packed, packedSize, maxOut, expected)) abort();  // we took a block libbz2 refuses
    if (std::string(out.begin(), out.end()) != expected) abort();
    return 0;
}
