#pragma once
// LZMA2 streams cut into independently decodable blocks. 7-Zip's encoder resets
// the dictionary at every block it hands to a thread of its own, whatever the
// level: with an LZMA chunk that brings new properties (control byte 0xE0 to
// 0xFF), or, where the data does not compress, with an uncompressed chunk
// (0x01) followed by LZMA chunks that bring properties. A walk over the chunk
// headers (control byte and sizes, no decoding) finds those resets. A block can
// then be decoded by a fresh decoder: several at once on worker threads, or
// starting late in a stream to reach an entry deep inside it.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/stream.hpp"

namespace cratelens::sevenzip {

// Where the block walk and the block workers read an LZMA2 stream's bytes:
// straight from the file, or through a view such as one that decrypts them.
// Offsets count from the stream's start; several threads read at once.
class PackedBytes {
public:
    virtual ~PackedBytes() = default;
    // Exactly buf.size() bytes at `offset`, or an error.
    virtual Status preadExact(std::span<char> buf, std::uint64_t offset) const = 0;
};

// The bytes at [offset, ...) of a file, which must outlive the view.
class FilePackedBytes final : public PackedBytes {
public:
    FilePackedBytes(File& file, std::uint64_t offset) : file_(file), offset_(offset) {}
    Status preadExact(std::span<char> buf, std::uint64_t offset) const override {
        return file_.preadExact(buf, offset_ + offset);
    }

private:
    File& file_;
    std::uint64_t offset_;
};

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
// The same over a stream of `size` bytes read through `bytes`.
Result<std::vector<Lzma2Block>> findLzma2Blocks(const PackedBytes& bytes, std::uint64_t size);

// Decodes blocks[first..] in order and gives their bytes, exactly what one
// decoder over the whole stream gives from blocks[first]'s start. `threads`
// workers each decode one block at a time, the block being read and the ones
// after it; a block's bytes are handed to the reader piece by piece as they
// are decoded, and a block not yet being read holds at most `aheadBytes` of
// them (its worker then waits). dictSize is the stream's declared dictionary.
std::unique_ptr<Reader> makeLzma2BlockReader(File& file, std::uint64_t offset, std::vector<Lzma2Block> blocks,
                                             size_t first, std::uint32_t dictSize, unsigned threads,
                                             std::uint64_t aheadBytes);
// The same reading the stream through `bytes`, which the reader keeps.
std::unique_ptr<Reader> makeLzma2BlockReader(std::shared_ptr<const PackedBytes> bytes, std::vector<Lzma2Block> blocks,
                                             size_t first, std::uint32_t dictSize, unsigned threads,
                                             std::uint64_t aheadBytes);

// The memory a block reader with these settings may hold at once.
std::uint64_t lzma2BlockReaderMemory(const std::vector<Lzma2Block>& blocks, std::uint32_t dictSize,
                                     unsigned threads, std::uint64_t aheadBytes);

// How many blocks worker threads of block readers have taken up in this
// process, so that tests and benchmarks can see that the parallel path was
// taken (counted when a worker starts a block: a reader that has all it needs
// may stop the worker of its last block before that block ends).
std::uint64_t lzma2BlocksDecoded();

}  // namespace cratelens::sevenzip
