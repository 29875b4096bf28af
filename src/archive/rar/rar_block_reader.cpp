/*
 * Serves byte ranges from one buffered window, refilled by pread from the requested offset when a
 * range is not wholly inside it.
 */
#include "archive/rar/rar_block_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace cratelens {

namespace {
constexpr size_t kWindow = 64 * 1024;
}

Result<std::optional<std::string_view>> RarBlockReader::at(std::uint64_t offset, size_t n) {
    using Found = std::optional<std::string_view>;
    // Subtracting avoids the wrap that offset + n could suffer, and makes the sum below safe to
    // compute.
    if (offset > size_ || n > size_ - offset) return Found();
    if (offset >= windowStart_ && offset + n <= windowStart_ + windowLength_)
        return Found(std::string_view(window_.data() + (offset - windowStart_), n));
    // With 100 bytes left and n = 7, this gives 100; it is never below n.
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(std::max(n, kWindow), size_ - offset));
    if (window_.size() < want) window_.resize(want);
    windowStart_ = offset;
    // Counts only bytes that arrived, so a failed read leaves no stale range to match.
    windowLength_ = 0;
    while (windowLength_ < want) {
        ssize_t r = ::pread(fd_, window_.data() + windowLength_, want - windowLength_,
                            static_cast<off_t>(offset + windowLength_));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Error::fromErrno("read", "archive", errno);
        if (r == 0) break;
        windowLength_ += static_cast<size_t>(r);
    }
    if (windowLength_ < n) return Found();  // the file shrank under us
    return Found(std::string_view(window_.data(), n));
}

}  // namespace cratelens
