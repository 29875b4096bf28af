/*
 * Answers lookups over sorted vectors and keeps finished indexes in a cache of bounded size. A
 * name yields candidate header offsets, and an offset yields the nearest resume point before it.
 * Both are binary searches that depend on order: tar offsets are sorted here, while resume points
 * must arrive ascending by out. The cache pairs a list in order of use with a map into it, and the
 * two change together under one mutex.
 */
#include "archive/gzip/gzip_index.hpp"

#include <algorithm>
#include <functional>

namespace cratelens {

std::uint64_t TarHeaderOffsets::nameHash(std::string_view name) { return std::hash<std::string_view>()(name); }

TarHeaderOffsets::TarHeaderOffsets(std::vector<std::pair<std::uint64_t, std::uint64_t>> entries) {
    entries_.reserve(entries.size());
    for (const auto& [hash, offset] : entries) entries_.push_back({hash, offset});
    std::sort(entries_.begin(), entries_.end());
}

std::vector<std::uint64_t> TarHeaderOffsets::candidates(std::string_view name) const {
    const std::uint64_t h = nameHash(name);
    // The ordering compares hash first, then offset, so no entry with hash h sorts before Entry{h,
    // 0}, and the walk yields ascending offsets. With (5, 0), (7, 512) and (7, 4096), hash 7 gives
    // 512 and 4096.
    auto first = std::lower_bound(entries_.begin(), entries_.end(), Entry{h, 0});
    std::vector<std::uint64_t> out;
    for (auto it = first; it != entries_.end() && it->nameHash == h; ++it) out.push_back(it->headerOffset);
    return out;
}

void TarHeaderOffsets::setDataCrcs(std::vector<std::pair<std::uint64_t, std::uint32_t>> crcs) {
    crcs_ = std::move(crcs);
    std::sort(crcs_.begin(), crcs_.end());
}

std::optional<std::uint32_t> TarHeaderOffsets::dataCrc(std::uint64_t headerOffset) const {
    auto it = std::lower_bound(crcs_.begin(), crcs_.end(), std::pair<std::uint64_t, std::uint32_t>(headerOffset, 0));
    if (it == crcs_.end() || it->first != headerOffset) return std::nullopt;
    return it->second;
}

size_t TarHeaderOffsets::memoryBytes() const {
    return entries_.capacity() * sizeof(Entry) + crcs_.capacity() * sizeof(crcs_[0]);
}

FileIdentity FileIdentity::of(const struct stat& st) {
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.mtimeSec = st.st_mtim.tv_sec;
    id.mtimeNsec = st.st_mtim.tv_nsec;
    id.ctimeSec = st.st_ctim.tv_sec;
    id.ctimeNsec = st.st_ctim.tv_nsec;
    return id;
}

std::optional<FileIdentity> FileIdentity::of(const File& file) {
    auto st = file.stat();
    if (!st) return std::nullopt;
    return of(*st);
}

GzipIndex::GzipIndex(std::vector<GzipResumePoint> points,
                     std::vector<std::pair<std::uint64_t, std::uint64_t>> entries,
                     std::optional<std::uint64_t> decodedSize)
    : points_(std::move(points)), entries_(std::move(entries)), decodedSize_(decodedSize) {}

// Finds the first point beyond out and takes the one before it. With points at 12 and 24, asking
// for 24 gives the second, 23 the first and 5 null.
const GzipResumePoint* GzipIndex::pointAtOrBefore(std::uint64_t out) const {
    auto it = std::upper_bound(points_.begin(), points_.end(), out,
                               [](std::uint64_t v, const GzipResumePoint& p) { return v < p.out; });
    if (it == points_.begin()) return nullptr;
    return &*std::prev(it);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> TarHeaderOffsets::firstFrom(std::uint64_t out) const {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> best;
    // Entries are ordered by hash, so finding the smallest offset means looking at them all.
    for (const Entry& e : entries_)
        if (e.headerOffset >= out && (!best || e.headerOffset < best->second)) best.emplace(e.nameHash, e.headerOffset);
    return best;
}

std::uint64_t TarHeaderOffsets::last() const {
    std::uint64_t last = 0;
    for (const Entry& e : entries_) last = std::max(last, e.headerOffset);
    return last;
}

size_t GzipIndex::memoryBytes() const {
    size_t n = sizeof(*this) + points_.capacity() * sizeof(GzipResumePoint) + entries_.memoryBytes();
    for (const auto& p : points_) n += p.window.capacity();
    return n;
}

GzipIndexCache& GzipIndexCache::shared() {
    static GzipIndexCache cache(64 * 1024 * 1024);
    return cache;
}

std::shared_ptr<const CachedIndex> GzipIndexCache::findAny(const FileIdentity& id) {
    std::lock_guard lock(mutex_);
    auto it = byFile_.find({id.device, id.inode});
    if (it == byFile_.end()) return nullptr;
    // The map key is device and inode alone, so a file rewritten in place still finds its old
    // slot; the full identity tells the versions apart.
    if (!(it->second->id == id)) {
        // The file changed: its old index can never be used again.
        eraseLocked(it->second);
        return nullptr;
    }
    // Splicing moves the node without invalidating iterators, so the one held in byFile_ stays
    // usable.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->index;
}

void GzipIndexCache::put(const FileIdentity& id, std::shared_ptr<const CachedIndex> index) {
    const size_t bytes = index->memoryBytes();
    std::lock_guard lock(mutex_);
    if (auto it = byFile_.find({id.device, id.inode}); it != byFile_.end()) eraseLocked(it->second);
    // Checked before evicting, or one oversized index would empty the cache for nothing. An older
    // index of the same file is already gone by then.
    if (bytes > capacity_) return;
    while (used_ + bytes > capacity_ && !lru_.empty()) eraseLocked(std::prev(lru_.end()));
    // The size is stored with the slot so that eraseLocked subtracts exactly what was added.
    lru_.push_front({id, std::move(index), bytes});
    byFile_[{id.device, id.inode}] = lru_.begin();
    used_ += bytes;
}

void GzipIndexCache::drop(const FileIdentity& id) {
    std::lock_guard lock(mutex_);
    auto it = byFile_.find({id.device, id.inode});
    if (it != byFile_.end() && it->second->id == id) eraseLocked(it->second);
}

size_t GzipIndexCache::memoryBytes() const {
    std::lock_guard lock(mutex_);
    return used_;
}

// The caller must hold mutex_. The list node goes last, because its fields are still read for the
// count and the map key.
void GzipIndexCache::eraseLocked(std::list<Slot>::iterator it) {
    used_ -= it->bytes;
    byFile_.erase({it->id.device, it->id.inode});
    lru_.erase(it);
}

}  // namespace cratelens
