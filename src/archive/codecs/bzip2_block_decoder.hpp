#pragma once
// One bzip2 block decoded in a single pass over its bits, without libbz2's
// stream set-up and much faster: the block's inverse Burrows-Wheeler
// transform, a chain of dependent reads scattered over some megabytes, is
// walked from both ends at once (forward from the block's origin and backward
// from its end), so that two reads are on their way to memory at any time
// instead of one.
//
// It decodes what the bzip2 tools write; anything it does not take (a
// randomised block of bzip2 0.9.0, a block larger than the caller holds, or
// bits that do not decode) is left to libbz2, which has the last word.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cratelens {

// Working memory of the decoder, kept between blocks (some 9 bytes a symbol
// of the largest block decoded).
struct Bzip2BlockScratch {
    std::vector<std::uint32_t> next;  // forward links, each with the byte it leads to
    std::vector<std::uint32_t> prev;  // backward links, each with its own byte
    std::vector<std::uint8_t> bwt;    // the block's bytes before their run-length coding is undone
};

enum class Bzip2BlockOutcome {
    Decoded,   // `out` holds the block's data, which match its CRC
    LeftOver,  // not decoded here (see above): libbz2 decides
};

// Decodes the block whose bits run from `startBit` (its 48-bit magic) to
// `endBit` of `bits`, which must be followed by at least
// kBzip2BlockDecoderPadding readable bytes; `level` is its stream's block size
// (1-9) and `crc` the CRC its header states. Appends nothing to `out` unless it
// decodes; `out` then holds at most `maxOut` bytes.
Bzip2BlockOutcome decodeBzip2Block(const std::uint8_t* bits, std::uint64_t startBit, std::uint64_t endBit,
                                   unsigned level, std::uint32_t crc, size_t maxOut, std::vector<char>& out,
                                   Bzip2BlockScratch& scratch);

inline constexpr size_t kBzip2BlockDecoderPadding = 512;

}  // namespace cratelens
