#pragma once
// The blocks of an .xz file as its own index lists them (the index at the end
// of each stream, which `xz -T0` and pixz fill with many blocks), and a reader
// that decodes them from any one of them on: each block is decoded by a fresh
// block decoder, its check verified, its sizes held to what the index says.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/stream.hpp"

namespace cratelens {

struct XzBlock {
    std::uint64_t packedOffset = 0;    // where its header begins in the file
    std::uint64_t unpackedOffset = 0;  // its first byte in the file's decompressed data
    std::uint64_t unpackedSize = 0;
    std::uint64_t unpaddedSize = 0;    // header, data and check, without padding
    std::uint64_t totalSize = 0;       // with padding
    std::uint8_t check = 0;            // the check kind of its stream (lzma_check)
};

// Every block of every stream of the .xz file, in order, read from the indexes
// at the ends of its streams (a few small reads from the end of the file). An
// index that takes more than `indexMemory` bytes to hold is refused.
Result<std::vector<XzBlock>> readXzBlocks(File& file, std::string format, std::uint64_t indexMemory = 64ull << 20);

// The decompressed data of blocks[first], blocks[first + 1], ... to the end,
// read with pread. A block whose filters need more than `memoryLimit` bytes
// to decode fails with the message of a stream refused for its memory.
std::unique_ptr<Reader> makeXzBlockReader(File& file, std::vector<XzBlock> blocks, size_t first, std::string format,
                                          std::uint64_t memoryLimit);

}  // namespace cratelens
