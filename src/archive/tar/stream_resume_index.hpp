#pragma once
// What a listing of a tar packed whole with bzip2, xz or Zstandard leaves
// behind, so that an entry read can start near the entry: the places where a
// fresh decoder can take the compressed data up (bzip2 blocks, the blocks of a
// multi-block .xz, the frames of a multi-frame .zst) and where each entry's
// headers begin.
// Kept in the cache of gzip indexes, under the same file identity.
#include <cstdint>
#include <vector>

#include "archive/codecs/bzip2_blocks.hpp"
#include "archive/codecs/xz_blocks.hpp"
#include "archive/gzip/gzip_index.hpp"

namespace cratelens {

struct StreamResumePoint {
    std::uint64_t packed = 0;       // in the file
    std::uint64_t unpacked = 0;     // in the decompressed data
    std::uint64_t fingerprint = 0;  // the file's first 8 bytes there
};

class StreamResumeIndex final : public CachedIndex {
public:
    // Points in order of their place; for xz, `xzBlocks` holds the block of
    // each point, for bzip2 `bzip2Blocks` the block start of each.
    StreamResumeIndex(std::vector<StreamResumePoint> points, std::vector<XzBlock> xzBlocks, TarHeaderOffsets entries,
                      std::vector<Bzip2BlockStart> bzip2Blocks = {})
        : points_(std::move(points)), xzBlocks_(std::move(xzBlocks)), bzip2Blocks_(std::move(bzip2Blocks)),
          entries_(std::move(entries)) {}

    const std::vector<StreamResumePoint>& points() const { return points_; }
    const std::vector<XzBlock>& xzBlocks() const { return xzBlocks_; }
    const std::vector<Bzip2BlockStart>& bzip2Blocks() const { return bzip2Blocks_; }
    const TarHeaderOffsets& entries() const { return entries_; }
    // The index of the last point at or before `unpacked`; none when reading
    // must begin at the start.
    std::optional<size_t> pointAtOrBefore(std::uint64_t unpacked) const;
    size_t memoryBytes() const override;

private:
    std::vector<StreamResumePoint> points_;
    std::vector<XzBlock> xzBlocks_;
    std::vector<Bzip2BlockStart> bzip2Blocks_;
    TarHeaderOffsets entries_;
};

// The 8 bytes of the file at `offset` as one number (zeros past its end).
Result<std::uint64_t> fileFingerprint(File& file, std::uint64_t offset);

}  // namespace cratelens
