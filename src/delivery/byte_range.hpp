#pragma once
// The "Range" header of a preview, read as RFC 9110 reads a single byte range.
#include <cstdint>
#include <optional>
#include <string_view>

namespace cratelens {

// One byte-range-asked as the client wrote it.
struct RequestedRange {
    bool suffix = false;                // "-N": the last N bytes (N in `first`)
    std::uint64_t first = 0;            // first-pos, or the suffix length
    std::optional<std::uint64_t> last;  // last-pos, when given
};

// What follows "bytes=": the one range asked for, or nullopt when the header is
// to be ignored and the whole entry sent: invalid syntax ("", "abc-def", "5",
// "+5-9", "9-5") or several ranges. Numbers past 64 bits saturate.
std::optional<RequestedRange> parseRangeSet(std::string_view rangeSet);

// A range resolved against the entry's size: bytes start to end, both included.
struct ByteRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t length() const { return end - start + 1; }
};

// nullopt when the range cannot be satisfied (416): a first-pos at or past the
// size, a suffix of 0, any range of an empty entry. A last-pos past the end is
// clamped to the last byte; a suffix longer than the entry is the whole entry.
std::optional<ByteRange> resolveRange(const RequestedRange& asked, std::int64_t size);

}  // namespace cratelens
