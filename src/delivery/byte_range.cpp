/*
 * Reads the text of a single byte range into numbers, then fits them to an entry's size as a
 * separate step. The parser knows no size, so it rejects only bad syntax and a second range;
 * whether the range can be satisfied is left to the resolver. Positions stay unsigned until then,
 * and are clamped to signed 64 bits before they meet the size.
 */
#include "delivery/byte_range.hpp"

#include <algorithm>
#include <limits>

namespace cratelens {

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

bool isOws(char ch) { return ch == ' ' || ch == '\t'; }

std::string_view trimOws(std::string_view s) {
    while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
    while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
    return s;
}

// 1*DIGIT; nullopt for anything else (signs, spaces, an empty text).
std::optional<std::uint64_t> digits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(ch - '0');
        // The test comes before the multiplication, so nothing wraps: 18446744073709551615 is kept
        // exactly, one more saturates, and further digits leave it saturated.
        v = v > (kSaturated - d) / 10 ? kSaturated : v * 10 + d;
    }
    return v;
}

std::optional<RequestedRange> parseRangeElement(std::string_view s) {
    const size_t dash = s.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    RequestedRange asked;
    if (dash == 0) {
        auto n = digits(s.substr(1));
        if (!n) return std::nullopt;
        asked.suffix = true;
        asked.first = *n;
        return asked;
    }
    auto first = digits(s.substr(0, dash));
    if (!first) return std::nullopt;
    asked.first = *first;
    std::string_view rest = s.substr(dash + 1);
    if (!rest.empty()) {
        auto last = digits(rest);
        // Two positions past 64 bits saturate to equal values and pass here; resolveRange then
        // refuses the start.
        if (!last || *last < *first) return std::nullopt;
        asked.last = *last;
    }
    return asked;
}

std::int64_t clampToInt64(std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::optional<RequestedRange> parseRangeSet(std::string_view set) {
    // A list: elements between commas, optional whitespace around them, empty
    // elements allowed and skipped.
    std::optional<RequestedRange> only;
    while (true) {
        const size_t comma = set.find(',');
        std::string_view element = trimOws(set.substr(0, comma));
        if (!element.empty()) {
            auto asked = parseRangeElement(element);
            if (!asked) return std::nullopt;
            // Several ranges: the whole entry, which every client understands,
            // rather than a multipart reply.
            if (only) return std::nullopt;
            only = asked;
        }
        // Leaving before remove_prefix is needed: npos + 1 wraps to 0, so the last element would
        // be read again.
        if (comma == std::string_view::npos) break;
        set.remove_prefix(comma + 1);
    }
    return only;
}

std::optional<ByteRange> resolveRange(const RequestedRange& asked, std::int64_t size) {
    if (size <= 0) return std::nullopt;
    if (asked.suffix) {
        if (asked.first == 0) return std::nullopt;
        const std::int64_t length = clampToInt64(asked.first);
        return ByteRange{length >= size ? 0 : size - length, size - 1};
    }
    const std::int64_t start = clampToInt64(asked.first);
    if (start >= size) return std::nullopt;
    // With size 1000, "990-2000" gives 990 to 999 and "500-" gives 500 to 999; since last is not
    // below first, end never falls below start.
    const std::int64_t end = asked.last ? std::min(clampToInt64(*asked.last), size - 1) : size - 1;
    return ByteRange{start, end};
}

}  // namespace cratelens
