#pragma once
// A reader over a string that hands out at most `chunk` bytes per read, so a
// consumer meets every buffer boundary.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/stream.hpp"

namespace cratelens::testing {

class ChunkReader : public Reader {
public:
    ChunkReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
    Result<size_t> read(std::span<char> buf) override {
        size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    size_t chunk_;
    size_t pos_ = 0;
};

}  // namespace cratelens::testing
