#pragma once
// What the fuzz targets share: the input as a file (an anonymous memory file
// reached through /proc, so readers that open by path see it), the input as a
// stream handed out in small uneven pieces, and a bounded drain of a stream.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/stream.hpp"

namespace cratelens::fuzzing {

// The input as an anonymous file; closed with the object.
class MemoryFile {
public:
    MemoryFile(const uint8_t* data, size_t size) {
        fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
        if (fd_ < 0) std::abort();
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::write(fd_, data + done, size - done);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_ = -1;
};

// The input as a byte source. Reads are cut to lengths taken from the data
// itself, so buffer boundaries fall in different places from run to run.
class MemoryReader : public Reader {
public:
    MemoryReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    Result<size_t> read(std::span<char> buf) override {
        size_t left = size_ - pos_;
        size_t n = std::min(buf.size(), left);
        if (n > 1) n = 1 + (size_ + pos_ * 7) % n;  // 1..n, deterministic per position
        std::memcpy(buf.data(), data_ + pos_, n);
        pos_ += n;
        return n;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Reads the stream until its end, an error, or `budget` bytes; gives what was
// read. The budget keeps a small input that inflates to gigabytes from making
// one run take minutes; what the readers do past it is their own bound.
inline std::uint64_t drain(Reader& reader, std::uint64_t budget, bool* failed = nullptr) {
    static std::vector<char> buf(64 * 1024);
    std::uint64_t total = 0;
    while (total < budget) {
        auto n = reader.read(buf);
        if (!n) {
            if (failed) *failed = true;
            break;
        }
        if (*n == 0) break;
        if (*n > buf.size()) std::abort();  // a reader that claims more than it was given
        total += *n;
    }
    return total;
}

}  // namespace cratelens::fuzzing
