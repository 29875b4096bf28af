/*
 * Keeps compressed decoder snapshots in temporary files and hands them back to later reads of the
 * same stream. spillPoint() writes the file first, then takes the store's mutex, registers the
 * point and evicts others until the totals fit the limits. spilledPointsOf() copies out shared
 * references, and load() on one of them rebuilds the snapshot; dropSpilledPoint() removes one that
 * proved unusable. A point's file is deleted by its destructor, so it lasts as long as its last
 * reference.
 */
#include "archive/sevenzip/spilled_resume_points.hpp"

#include <isa-l/crc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <type_traits>

#include "common/stream.hpp"
#include "tempfiles/temp_file_manager.hpp"

namespace cratelens::sevenzip {

namespace {

// What a point's file begins with; the compressed state follows. Read back
// only by the process that wrote it (a later one removes it at start-up).
struct PointHeader {
    char magic[8];
    std::uint64_t device, inode, size;
    std::int64_t mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;
    std::uint64_t streamOffset, packedOffset, unpackedOffset, stateBytes;
    std::uint32_t stateCrc, reserved;
};
// 8 + 3*8 + 4*8 + 4*8 + 2*4 = 104: the fields leave no padding, so the struct can be written and
// read back as raw bytes.
static_assert(std::is_trivially_copyable_v<PointHeader> && sizeof(PointHeader) == 104);
constexpr char kMagic[8] = {'L', 'Z', 'M', 'A', 'P', 'T', '0', '1'};

// load() also calls this, with a snapshot whose state is still empty, to get the expected header;
// stateBytes and stateCrc of that result are not compared.
PointHeader headerFor(const FileIdentity& id, std::uint64_t streamOffset, const lzma::DecoderSnapshot& point) {
    PointHeader h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.device = id.device;
    h.inode = id.inode;
    h.size = static_cast<std::uint64_t>(id.size);
    h.mtimeSec = id.mtimeSec;
    h.mtimeNsec = id.mtimeNsec;
    h.ctimeSec = id.ctimeSec;
    h.ctimeNsec = id.ctimeNsec;
    h.streamOffset = streamOffset;
    h.packedOffset = point.packedOffset;
    h.unpackedOffset = point.unpackedOffset;
    h.stateBytes = point.state.size();
    h.stateCrc = crc32_gzip_refl(0, point.state.data(), point.state.size());
    return h;
}

// The header, then the state.
class PointBytes final : public Reader {
public:
    PointBytes(const PointHeader& header, const std::vector<std::uint8_t>& state)
        : header_(header), state_(state) {}
    Result<size_t> read(std::span<char> buf) override {
        size_t n = 0;
        // at_ counts within the current part, header or state. With 64-byte buffers the first read
        // gives 64 header bytes, the second the other 40 and then 24 bytes of state.
        auto take = [&](const void* from, size_t size) {
            if (at_ >= size || n == buf.size()) return;
            const size_t k = std::min(size - at_, buf.size() - n);
            std::memcpy(buf.data() + n, static_cast<const char*>(from) + at_, k);
            n += k;
            at_ += k;
        };
        if (inHeader_) {
            take(&header_, sizeof header_);
            if (at_ < sizeof header_) return n;
            inHeader_ = false;
            at_ = 0;
        }
        take(state_.data(), state_.size());
        return n;
    }

private:
    const PointHeader& header_;
    const std::vector<std::uint8_t>& state_;
    bool inHeader_ = true;
    size_t at_ = 0;
};

constexpr std::uint64_t kSpilledPointCap = 1ull << 30;
// Atomic because it is read and set without the store's mutex. Lowering it evicts nothing by
// itself; the next point registered applies it.
std::atomic<std::uint64_t> gCap{kSpilledPointCap};
// However small the points, no more files than this are held open.
constexpr size_t kMostPoints = 256;

// The points of one version of an archive.
struct ArchivePoints {
    FileIdentity id;
    std::map<std::uint64_t, std::vector<SpilledPointRef>> streams;  // by stream offset, then output offset
    std::uint64_t bytes = 0;
    size_t count = 0;
};

// The totals here are the sums over the archives, so an insertion or removal has to change both
// levels, under mu.
struct Store {
    std::mutex mu;
    std::list<ArchivePoints> archives;  // most recently used first
    std::uint64_t bytes = 0;
    size_t count = 0;

    // Moves a hit to the front, which keeps the list in order of use. A new entry is added only
    // after this returns end(), so a device and inode have at most one entry and the search can
    // stop at the first match.
    std::list<ArchivePoints>::iterator find(const FileIdentity& id, std::vector<SpilledPointRef>& dropped) {
        for (auto it = archives.begin(); it != archives.end(); ++it) {
            if (it->id.device != id.device || it->id.inode != id.inode) continue;
            if (it->id == id) {
                archives.splice(archives.begin(), archives, it);
                return archives.begin();
            }
            // Another version of the file: its points can never be used again.
            eraseArchive(it, dropped);
            return archives.end();
        }
        return archives.end();
    }
    // The references move to `dropped` instead of dying here, because a point's destructor does
    // file work that would otherwise run under the mutex.
    void eraseArchive(std::list<ArchivePoints>::iterator it, std::vector<SpilledPointRef>& dropped) {
        for (auto& [offset, points] : it->streams)
            for (auto& p : points) dropped.push_back(std::move(p));
        bytes -= it->bytes;
        count -= it->count;
        archives.erase(it);
    }
    // The sizes are read before the move, which leaves points[i] null. Later points shift down by
    // one, so callers that go on erasing work from the back.
    void erasePoint(ArchivePoints& a, std::vector<SpilledPointRef>& points, size_t i,
                    std::vector<SpilledPointRef>& dropped) {
        a.bytes -= points[i]->bytes;
        bytes -= points[i]->bytes;
        --a.count;
        --count;
        dropped.push_back(std::move(points[i]));
        points.erase(points.begin() + static_cast<std::ptrdiff_t>(i));
    }
};

Store& store() {
    static Store s;
    return s;
}

}  // namespace

SpilledPoint::SpilledPoint(TempFileManager& manager, File file, std::uint64_t packedOffset,
                           std::uint64_t unpackedOffset, std::uint64_t bytes)
    : packedOffset(packedOffset), unpackedOffset(unpackedOffset), bytes(bytes), manager_(manager),
      file_(std::move(file)) {}

SpilledPoint::~SpilledPoint() {
    // Only while the name is still this file's: a sweep may have removed it,
    // and the name may since have gone to another copy.
    auto st = file_.stat();
    // lstat() looks at the name itself, not through a link. The open file keeps its inode number
    // from being reused, so equal numbers mean the same file.
    struct stat named {};
    if (st && st->st_nlink > 0 && ::lstat(file_.path().c_str(), &named) == 0 && named.st_ino == st->st_ino &&
        named.st_dev == st->st_dev)
        (void)manager_.DeleteTempFile(file_.path());
}

Result<lzma::DecoderSnapshot> SpilledPoint::load(const FileIdentity& id, std::uint64_t streamOffset) const {
    Error bad("7z: the resume point " + file_.path() + " is damaged");
    auto st = file_.stat();
    if (!st) return st.error();
    if (st->st_nlink == 0) return Error("7z: the resume point " + file_.path() + " was swept");
    PointHeader h;
    // With a shorter file the unsigned subtraction of the header size below would wrap to a huge
    // number.
    if (static_cast<std::uint64_t>(st->st_size) < sizeof h) return bad;
    if (auto err = file_.preadExact({reinterpret_cast<char*>(&h), sizeof h}, 0)) return *err;
    lzma::DecoderSnapshot point;
    // The offsets come from this object and are checked against the file's; `compressed` is not
    // stored, as spillPoint() writes compressed snapshots only.
    point.packedOffset = packedOffset;
    point.unpackedOffset = unpackedOffset;
    point.compressed = true;
    PointHeader want = headerFor(id, streamOffset, point);
    // stateBytes must equal what the file holds after the header, which also bounds the resize
    // below by the real file size.
    if (std::memcmp(h.magic, want.magic, sizeof h.magic) != 0 || h.device != want.device || h.inode != want.inode ||
        h.size != want.size || h.mtimeSec != want.mtimeSec || h.mtimeNsec != want.mtimeNsec ||
        h.ctimeSec != want.ctimeSec || h.ctimeNsec != want.ctimeNsec || h.streamOffset != streamOffset ||
        h.packedOffset != packedOffset || h.unpackedOffset != unpackedOffset ||
        h.stateBytes != static_cast<std::uint64_t>(st->st_size) - sizeof h)
        return bad;
    point.state.resize(h.stateBytes);
    if (auto err = file_.preadExact({reinterpret_cast<char*>(point.state.data()), point.state.size()},
                                                      sizeof h))
        return *err;
    if (crc32_gzip_refl(0, point.state.data(), point.state.size()) != h.stateCrc) return bad;
    return point;
}

SpillOutcome spillPoint(TempFileManager& manager, const FileIdentity& id, std::uint64_t streamOffset,
                        const lzma::DecoderSnapshot& point) {
    SpillOutcome out;
    const std::uint64_t size = sizeof(PointHeader) + point.state.size();
    // A point larger than the whole cap would push out the others and then itself, so no file is
    // written for it.
    if (!point.compressed || size > gCap.load()) return out;
    const PointHeader header = headerFor(id, streamOffset, point);
    PointBytes bytes(header, point.state);
    // Through the manager: its free-space floor stops the copy, which then leaves nothing.
    auto file = manager.CreateTempFile(bytes, "lzma-point");
    if (!file) return out;
    auto made = std::make_shared<const SpilledPoint>(manager, std::move(*file), point.packedOffset,
                                                     point.unpackedOffset, size);

    std::vector<SpilledPointRef> dropped;  // let go (files deleted) once the lock is released
    Store& s = store();
    std::lock_guard lock(s.mu);
    auto it = s.find(id, dropped);
    if (it == s.archives.end()) {
        s.archives.push_front({id, {}, 0, 0});
        it = s.archives.begin();
    }
    auto& points = it->streams[streamOffset];
    // Keeps the vector sorted by output offset, with no offset twice: a point at 200 goes between
    // those at 100 and 300.
    auto at = std::lower_bound(points.begin(), points.end(), point.unpackedOffset,
                               [](const SpilledPointRef& p, std::uint64_t o) { return p->unpackedOffset < o; });
    if (at != points.end() && (*at)->unpackedOffset == point.unpackedOffset) {
        dropped.push_back(std::move(made));  // left by another read meanwhile
        return out;
    }
    points.insert(at, made);
    it->bytes += size;
    ++it->count;
    s.bytes += size;
    ++s.count;
    out.kept = true;
    // Both limits are inclusive: 256 points may stay, the 257th starts the eviction.
    auto over = [&] { return s.bytes > gCap.load() || s.count > kMostPoints; };
    // Other archives' points go first, the least recently used first.
    while (over() && std::next(it) != s.archives.end()) s.eraseArchive(std::prev(s.archives.end()), dropped);
    // Then this archive's other streams, then every other point of this one
    // (its last one stays: it is the newest).
    for (auto st = it->streams.begin(); over() && st != it->streams.end();) {
        // The stream being recorded is skipped, so the reference `points` stays valid; erasing
        // other map nodes does not move it.
        if (st->first == streamOffset) {
            ++st;
            continue;
        }
        while (!st->second.empty()) s.erasePoint(*it, st->second, st->second.size() - 1, dropped);
        st = it->streams.erase(st);
    }
    // Each pass removes the even positions below the last, from the back so that lower ones keep
    // their numbers: of 0 1 2 3 4, positions 2 and 0 go and 1, 3 and 4 stay. Position 0 goes in
    // every pass, so the loop ends.
    while (over() && points.size() > 1) {
        for (size_t i = points.size() - 1; i-- > 0;)
            if (i % 2 == 0) s.erasePoint(*it, points, i, dropped);
        out.thinned = true;
    }
    // A single point is left and still passes the cap, which can happen when the cap was lowered
    // after the check at the top.
    if (over()) {
        s.erasePoint(*it, points, 0, dropped);
        out.kept = false;
    }
    return out;
}

// The references are copied out, so a caller can load() without the lock; a point evicted
// meanwhile keeps its file until the caller lets go.
std::vector<SpilledPointRef> spilledPointsOf(const FileIdentity& id, std::uint64_t streamOffset) {
    std::vector<SpilledPointRef> dropped, out;
    Store& s = store();
    std::lock_guard lock(s.mu);
    auto it = s.find(id, dropped);
    if (it != s.archives.end()) {
        auto st = it->streams.find(streamOffset);
        if (st != it->streams.end()) out = st->second;
    }
    return out;
}

// Matches by pointer, not by offset, so another point at the same place is left alone; one already
// evicted is simply not found.
void dropSpilledPoint(const FileIdentity& id, std::uint64_t streamOffset, const SpilledPointRef& point) {
    std::vector<SpilledPointRef> dropped;
    Store& s = store();
    std::lock_guard lock(s.mu);
    auto it = s.find(id, dropped);
    if (it == s.archives.end()) return;
    auto st = it->streams.find(streamOffset);
    if (st == it->streams.end()) return;
    auto& points = st->second;
    for (size_t i = 0; i < points.size(); ++i)
        if (points[i] == point) {
            s.erasePoint(*it, points, i, dropped);
            break;
        }
}

std::uint64_t spilledPointCap() { return gCap.load(); }
void setSpilledPointCap(std::uint64_t bytes) { gCap.store(bytes); }

std::uint64_t spilledPointBytes() {
    Store& s = store();
    std::lock_guard lock(s.mu);
    return s.bytes;
}

void dropAllSpilledPoints() {
    std::vector<SpilledPointRef> dropped;
    Store& s = store();
    std::lock_guard lock(s.mu);
    while (!s.archives.empty()) s.eraseArchive(s.archives.begin(), dropped);
}

}  // namespace cratelens::sevenzip
