/*
 * Caps a reader at a byte count and pumps a reader into a sink. When given a hole callback,
 * copyStream asks for a hole before each read, and skipped and read bytes add up in one total.
 */
#include "common/stream.hpp"

#include <algorithm>
#include <memory>

namespace cratelens {

Result<size_t> LimitedReader::read(std::span<char> buf) {
    if (left_ == 0) return size_t{0};
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), left_));
    auto n = source_.read(buf.first(want));
    if (n) left_ -= *n;
    return n;
}

std::uint64_t LimitedReader::skipHole(std::uint64_t max) {
    // A skipped hole uses up the limit just as read bytes do: with left_ at 100, at most 100 bytes
    // of a 4096-byte hole are passed.
    const std::uint64_t n = source_.skipHole(std::min(max, left_));
    left_ -= n;
    return n;
}

Result<std::uint64_t> copyStream(Reader& source, const std::function<Status(std::span<const char>)>& sink) {
    // With an empty hole function skipHole is not called, and holes come through read() as zeros.
    return copyStream(source, sink, nullptr);
}

Result<std::uint64_t> copyStream(Reader& source, const std::function<Status(std::span<const char>)>& sink,
                                 const std::function<Status(std::uint64_t)>& hole) {
    auto buf = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
    std::uint64_t total = 0;
    for (;;) {
        if (hole) {
            if (std::uint64_t skipped = source.skipHole(UINT64_MAX)) {
                if (auto err = hole(skipped)) return *err;
                total += skipped;
                continue;
            }
        }
        auto n = source.read({buf.get(), kCopyBufferSize});
        if (!n) return n.error();
        if (*n == 0) return total;
        if (auto err = sink({buf.get(), *n})) return *err;
        total += *n;
    }
}

}  // namespace cratelens
