#pragma once
// A byte source with its own buffer in front of another, for parsers that read
// a stream in small pieces (headers, records, single bytes) between larger
// runs of data. It can hand out a record in one piece, skip, take bytes back,
// and says how far into the source it stands.
#include <cstdint>
#include <span>
#include <vector>

#include "common/stream.hpp"

namespace cratelens {

class BufferedReader final : public Reader {
public:
    // Reads the source `capacity` bytes at a time. A read() of at least
    // `directFrom` bytes that finds the buffer empty goes straight into the
    // caller's buffer; 0 means reads at least as large as the buffer.
    BufferedReader(Reader& source, size_t capacity, size_t directFrom = 0);

    // Buffered bytes first (no more than are buffered), else one read of the
    // source; 0 at its end.
    Result<size_t> read(std::span<char> buf) override;
    // Fills buf through the buffer; less only where the source ends.
    Result<size_t> readFull(std::span<char> buf);
    // One byte, or -1 at the end of the source.
    Result<int> readByte();
    // The next n bytes in one piece, valid until the next call; fewer only
    // where the source ends.
    Result<std::span<const char>> take(size_t n);
    // Steps over n bytes; gives how many there were (less only at the end).
    Result<std::uint64_t> skip(std::uint64_t n);
    // Puts bytes back in front of what is still buffered.
    void unread(std::span<const char> bytes);

    // Bytes handed out so far (less those put back).
    std::uint64_t position() const { return taken_ - (end_ - pos_); }

private:
    // Reads the source into the buffer from end_ on; 0 at its end, after
    // which the source is not read again.
    Result<size_t> fillFrom(size_t at);
    Result<size_t> refill() {
        pos_ = 0;
        return fillFrom(0);
    }

    Reader& source_;
    const size_t capacity_;
    std::vector<char> buf_;  // at least capacity_ bytes; more after a large take() or unread()
    const size_t directFrom_;
    size_t pos_ = 0;
    size_t end_ = 0;
    std::uint64_t taken_ = 0;  // bytes read from the source
    bool ended_ = false;
};

}  // namespace cratelens
