/*
 * Finds the place from which a fresh decoder can reach a wanted output position, and reads the
 * file bytes that serve as a point's fingerprint.
 */
#include "archive/tar/stream_resume_index.hpp"

#include <algorithm>
#include <cstring>

namespace cratelens {

std::optional<size_t> StreamResumeIndex::pointAtOrBefore(std::uint64_t unpacked) const {
    // With points at 0, 900 and 1800, a search for 900 lands on 1800 and steps back to index 1.
    auto it = std::upper_bound(points_.begin(), points_.end(), unpacked,
                               [](std::uint64_t v, const StreamResumePoint& p) { return v < p.unpacked; });
    if (it == points_.begin()) return std::nullopt;
    return static_cast<size_t>(std::prev(it) - points_.begin());
}

size_t StreamResumeIndex::memoryBytes() const {
    // Capacities rather than sizes, since spare room is allocated too.
    return sizeof(*this) + points_.capacity() * sizeof(StreamResumePoint) + xzBlocks_.capacity() * sizeof(XzBlock) +
           bzip2Blocks_.capacity() * sizeof(Bzip2BlockStart) +
           entries_.memoryBytes();
}

Result<std::uint64_t> fileFingerprint(File& file, std::uint64_t offset) {
    char bytes[8] = {};
    auto n = file.pread({bytes, sizeof bytes}, offset);
    if (!n) return n.takeError();
    std::uint64_t v = 0;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

}  // namespace cratelens
