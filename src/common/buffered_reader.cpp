/*
 * Serves small reads from a buffer that is refilled from the source once it is empty, or topped up
 * when take() needs a longer piece. The unread bytes are those in [pos_, end_), and the methods
 * hand them out by moving pos_ forward. Refills go through fillFrom(), which also keeps taken_ and
 * ended_ current; the large direct reads in read() bypass the buffer and update those two
 * themselves.
 */
#include "common/buffered_reader.hpp"

#include <algorithm>
#include <cstring>

namespace cratelens {

BufferedReader::BufferedReader(Reader& source, size_t capacity, size_t directFrom)
    : source_(source), capacity_(capacity), buf_(capacity), directFrom_(directFrom) {}

Result<size_t> BufferedReader::fillFrom(size_t at) {
    // Set before the source is asked, so that at its end or on an error the buffer holds just the
    // bytes before at.
    end_ = at;
    if (ended_) return size_t{0};
    auto n = source_.read({buf_.data() + at, buf_.size() - at});
    if (!n) return n.takeError();
    if (*n == 0) ended_ = true;
    end_ = at + *n;
    taken_ += *n;
    return *n;
}

Result<size_t> BufferedReader::read(std::span<char> buf) {
    if (buf.empty()) return size_t{0};
    if (pos_ == end_) {
        if (buf.size() >= (directFrom_ ? directFrom_ : buf_.size())) {
            if (ended_) return size_t{0};
            pos_ = end_ = 0;
            auto n = source_.read(buf);
            if (!n) return n.takeError();
            if (*n == 0) ended_ = true;
            taken_ += *n;
            return *n;
        }
        auto n = refill();
        if (!n || *n == 0) return n;
    }
    size_t n = std::min(buf.size(), end_ - pos_);
    std::memcpy(buf.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
}

Result<size_t> BufferedReader::readFull(std::span<char> buf) {
    size_t got = 0;
    while (got < buf.size()) {
        if (pos_ == end_) {
            auto n = refill();
            if (!n) return n.takeError();
            if (*n == 0) break;
        }
        size_t n = std::min(buf.size() - got, end_ - pos_);
        std::memcpy(buf.data() + got, buf_.data() + pos_, n);
        pos_ += n;
        got += n;
    }
    return got;
}

Result<int> BufferedReader::readByte() {
    if (pos_ == end_) {
        auto n = refill();
        if (!n) return n.takeError();
        if (*n == 0) return -1;
    }
    // The cast keeps a byte 0xFF at 255, apart from the -1 that marks the end.
    return static_cast<unsigned char>(buf_[pos_++]);
}

Result<std::span<const char>> BufferedReader::take(size_t n) {
    // With pos_ 6, end_ 8 and n 5, the two unread bytes move to the front, end_ becomes 2, and
    // reads follow until end_ reaches 5 or the source ends.
    if (end_ - pos_ < n) {
        // Keep what is buffered at the front and read behind it.
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        if (buf_.size() < n) buf_.resize(n);
        while (end_ < n) {
            auto got = fillFrom(end_);
            if (!got) return got.takeError();
            if (*got == 0) break;
        }
    }
    const size_t given = std::min(n, end_ - pos_);
    std::span<const char> piece(buf_.data() + pos_, given);
    pos_ += given;
    return piece;
}

Result<std::uint64_t> BufferedReader::skip(std::uint64_t n) {
    std::uint64_t done = 0;
    while (done < n) {
        if (pos_ == end_) {
            auto got = refill();
            if (!got) return got.takeError();
            if (*got == 0) break;
        }
        size_t step = static_cast<size_t>(std::min<std::uint64_t>(n - done, end_ - pos_));
        pos_ += step;
        done += step;
    }
    return done;
}

void BufferedReader::unread(std::span<const char> bytes) {
    if (bytes.empty()) return;
    // Room already consumed in front of pos_ is reused: with pos_ 10, four bytes go to 6..9 and
    // pos_ becomes 6.
    if (bytes.size() <= pos_) {
        pos_ -= bytes.size();
        std::memcpy(buf_.data() + pos_, bytes.data(), bytes.size());
        return;
    }
    std::vector<char> joined(bytes.begin(), bytes.end());
    joined.insert(joined.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(end_));
    if (joined.size() < capacity_) joined.resize(capacity_);
    // Needs the old pos_, so it comes before the reset: with pos_ 3 and end_ 10, 8 bytes put back
    // give 8 + 7 = 15.
    end_ = bytes.size() + (end_ - pos_);
    pos_ = 0;
    buf_ = std::move(joined);
}

}  // namespace cratelens
