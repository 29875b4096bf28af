#pragma once
// bzip2 data of a whole file, decoded block by block on two threads: every
// block of a bzip2 stream stands alone, beginning with a 48-bit magic at any
// bit offset. The reader finds the block starts, hands each block to libbz2
// as a stream of its own (its bits re-aligned to a byte, followed by the end
// magic with the block's CRC as the stream's, so that the library checks the
// block's CRC) and gives the blocks' data out in order; it checks each
// stream's combined CRC as well. A magic that occurs by chance inside
// compressed data is only a candidate: a block that fails to decode is taken
// together with the next candidate until it decodes. Streams written one
// after another (as parallel compressors do) are read on; anything else after
// a stream is an error, as it is to the library.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "common/stream.hpp"

namespace cratelens {

// Bytes read at any offset, from any thread: what a Bzip2BlockReader decodes
// when it is not a whole file (a ZIP entry's stored bytes).
class PositionedSource {
public:
    virtual ~PositionedSource() = default;
    virtual Result<std::uint64_t> size() = 0;
    virtual Status preadExact(std::span<char> buf, std::uint64_t offset) = 0;
};

// Where a fresh decoder can take the data up: a block start.
struct Bzip2BlockStart {
    std::uint64_t bit = 0;        // where its magic begins, in bits from the file's start
    std::uint64_t unpacked = 0;   // its first byte in the decompressed data
    std::uint32_t streamCrc = 0;  // its stream's combined CRC of the blocks before it
    std::uint8_t level = 0;       // its stream's block size, in 100 kB (1-9)
};

class Bzip2BlockReader final : public Reader {
public:
    // The data of `file` from its first byte, or from a block start a read of
    // the same file noted (offsets then count from it), decoded on `threads`
    // threads (the caller's counts as one). The file must outlive the reader.
    // `format` begins the error texts ("bzip2").
    Bzip2BlockReader(File& file, std::string format, std::optional<Bzip2BlockStart> from = std::nullopt,
                     unsigned threads = 2);
    // The same over `source`, which must outlive the reader.
    Bzip2BlockReader(PositionedSource& source, std::string format, unsigned threads = 2);
    ~Bzip2BlockReader() override;
    Bzip2BlockReader(const Bzip2BlockReader&) = delete;
    Bzip2BlockReader& operator=(const Bzip2BlockReader&) = delete;

    Result<size_t> read(std::span<char> buf) override;

    // From now on, notes the start of each block past the first, at least
    // `spacing` decompressed bytes after the last one noted and at most
    // `maxPoints` of them.
    void recordBlockStarts(std::uint64_t spacing, size_t maxPoints);
    std::vector<Bzip2BlockStart> takeBlockStarts();

    // The decompressed data of one block that the reader holds at most, while
    // it waits to be given out (a larger block is decoded again as it is read);
    // and how many blocks are decoded ahead of the reader.
    static constexpr size_t kMaxHeldBlock = 4 << 20;
    static constexpr size_t kBlocksAhead = 4;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace cratelens
