#pragma once
// Positioned reads of an archive's block headers through a small window, so
// that walking many small headers costs few system calls. The window only
// grows to the largest header asked for, which callers bound.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace cratelens {

class RarBlockReader {
public:
    // Reads the file open on `fd` (borrowed), `size` bytes long.
    RarBlockReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    std::uint64_t size() const { return size_; }
    // Exactly `n` bytes at `offset`, valid until the next call; nullopt when
    // the file ends first. A read error of the system is an error.
    Result<std::optional<std::string_view>> at(std::uint64_t offset, size_t n);

private:
    int fd_;
    std::uint64_t size_;
    std::vector<char> window_;
    std::uint64_t windowStart_ = 0;
    size_t windowLength_ = 0;
};

}  // namespace cratelens
