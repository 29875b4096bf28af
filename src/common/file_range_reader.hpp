#pragma once
// The bytes [pos, end) of a file as a stream, read with pread so that several
// streams may share one descriptor.
#include <algorithm>
#include <cstdint>

#include "common/file.hpp"
#include "common/stream.hpp"

namespace cratelens {

class FileRangeReader final : public Reader {
public:
    FileRangeReader(File& file, std::uint64_t pos, std::uint64_t end) : file_(file), pos_(pos), end_(end) {}

    std::uint64_t left() const { return end_ - pos_; }
    // Reads on from `pos` (at most the range's end).
    void moveTo(std::uint64_t pos) { pos_ = std::min(pos, end_); }
    // A file that ends before the range does is an error of the operation "read".
    Result<size_t> read(std::span<char> buf) override;

private:
    File& file_;
    std::uint64_t pos_;
    std::uint64_t end_;
};

}  // namespace cratelens
