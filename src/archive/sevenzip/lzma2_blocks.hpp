#pragma once
// LZMA2 streams cut into independently decodable blocks. Multi-threaded 7-Zip
// encoders reset the dictionary (and give new properties) at every block; a walk
// over the chunk headers (control byte and sizes, no decoding) finds those
// resets. A block can then be decoded by a fresh decoder: several at once on
// worker threads, or starting late in a stream to reach an entry deep inside it.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/stream.hpp"

namespace cratelens::sevenzip {

struct Lzma2Block {
    std::uint64_t packedOffset = 0;  // from the start of the LZMA2 stream
    std::uint64_t packedSize = 0;
    std::uint64_t unpackedOffset = 0;
    std::uint64_t unpackedSize = 0;
};

// The blocks of the LZMA2 stream at [offset, offset + size) of the file, in
// order. Gives an error (and the caller decodes the plain way) for a stream
// that is damaged or whose chunks are so small that walking them would cost
// more than it saves: at most one chunk per 4 KiB of stream, plus 4,096.
Result<std::vector<Lzma2Block>> findLzma2Blocks(File& file, std::uint64_t offset, std::uint64_t size);

// Decodes blocks[first..] in order and gives their bytes, exactly what one
// decoder over the whole stream gives from blocks[first]'s start. With more than
// one thread, blocks are decoded ahead on worker threads, at most two per thread
// in flight, each held whole until it is read (so blocks must be small; the
// caller checks). dictSize is the stream's declared dictionary.
std::unique_ptr<Reader> makeLzma2BlockReader(File& file, std::uint64_t offset, std::vector<Lzma2Block> blocks,
                                             size_t first, std::uint32_t dictSize, unsigned threads);

// The memory a block reader with these settings may hold at once.
std::uint64_t lzma2BlockReaderMemory(const std::vector<Lzma2Block>& blocks, std::uint32_t dictSize,
                                     unsigned threads);

}  // namespace cratelens::sevenzip
