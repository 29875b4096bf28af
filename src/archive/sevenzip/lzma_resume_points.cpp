#include "archive/sevenzip/lzma_resume_points.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "archive/gzip/gzip_index.hpp"
#include "archive/sevenzip/ordered_parts.hpp"
#include "archive/sevenzip/spilled_resume_points.hpp"
#include "tempfiles/temp_file_manager.hpp"

namespace cratelens::sevenzip {

namespace {

using Snapshot = std::shared_ptr<const lzma::DecoderSnapshot>;

std::atomic<std::uint64_t> gSpacing{32ull << 20};
std::atomic<std::uint64_t> gStretchesDecoded{0};

// What the points of one file may hold together, and all files' points.
constexpr size_t kFileBudget = 56ull << 20;
constexpr size_t kCacheCapacity = 64ull << 20;

// The points of one version of a file, by the packed offset of their stream.
class LzmaResumeIndex final : public CachedIndex {
public:
    std::map<std::uint64_t, std::vector<Snapshot>> streams;
    size_t memoryBytes() const override {
        size_t n = sizeof(*this);
        for (const auto& [offset, points] : streams)
            for (const auto& p : points) n += p->memoryBytes() + 64;
        return n;
    }
};

GzipIndexCache& pointCache() {
    static GzipIndexCache cache(kCacheCapacity);
    return cache;
}

std::vector<Snapshot> pointsOf(const FileIdentity& id, std::uint64_t offset) {
    auto index = pointCache().find<LzmaResumeIndex>(id);
    if (!index) return {};
    auto it = index->streams.find(offset);
    return it == index->streams.end() ? std::vector<Snapshot>{} : it->second;
}

// A point in memory, on disk, or both.
struct KnownPoint {
    std::uint64_t at = 0;
    Snapshot memory;
    SpilledPointRef disk;
};

// The stream's points, in memory and on disk, by their output offsets.
std::vector<KnownPoint> knownPoints(const FileIdentity& id, std::uint64_t offset) {
    std::map<std::uint64_t, KnownPoint> all;
    for (auto& p : pointsOf(id, offset)) {
        auto& k = all[p->unpackedOffset];
        k.at = p->unpackedOffset;
        k.memory = std::move(p);
    }
    for (auto& p : spilledPointsOf(id, offset)) {
        auto& k = all[p->unpackedOffset];
        k.at = p->unpackedOffset;
        k.disk = std::move(p);
    }
    std::vector<KnownPoint> out;
    for (auto& [at, k] : all) out.push_back(std::move(k));
    return out;
}

// Our decoder, stopped every `spacing` bytes of output for a snapshot, which a
// helper thread compresses while decoding goes on; each finished point joins
// the file's points in the cache at once, so that other reads may use it.
class RecordingDecoder final : public Reader {
public:
    RecordingDecoder(std::unique_ptr<lzma::LzmaDecoder> decoder, FileIdentity id, std::uint64_t offset,
                     std::uint64_t spacing, bool record)
        : decoder_(std::move(decoder)), id_(id), offset_(offset), spacing_(spacing), record_(record) {
        nextAt_ = (decoder_->unpackedOffset() / spacing_ + 1) * spacing_;
    }
    ~RecordingDecoder() override { finishPending(); }

    Result<size_t> read(std::span<char> buf) override {
        if (!record_) return decoder_->read(buf);
        std::uint64_t at = decoder_->unpackedOffset();
        auto n = decoder_->read(buf.first(static_cast<size_t>(std::min<std::uint64_t>(buf.size(), nextAt_ - at))));
        if (!n) return n;
        if (at + *n == nextAt_) leavePoint();
        return n;
    }

private:
    void leavePoint() {
        std::uint64_t at = nextAt_;
        nextAt_ += spacing_;
        // Another read may have left this point already.
        for (const auto& p : knownPoints(id_, offset_))
            if (p.at + spacing_ > at && p.at <= at) return;
        auto snap = decoder_->snapshot();
        if (!snap) return;
        finishPending();
        pending_ = std::thread([this, s = std::move(*snap)]() mutable {
            if (s.compress()) return;
            publish(std::make_shared<const lzma::DecoderSnapshot>(std::move(s)));
        });
    }

    void finishPending() {
        if (pending_.joinable()) pending_.join();
    }

    // Adds a point to the file's points on disk, when the temporary folder
    // takes it, and in memory, thinning this stream's when the file's are past
    // their budget: every other point goes, the last one stays. Points lost
    // for good (not on disk, or thinned there to stay within its cap) make this
    // reader leave points half as often from then on.
    void publish(Snapshot point) {
        bool spilled = false;
        if (TempFileManager* manager = tempManager) {
            const SpillOutcome outcome = spillPoint(*manager, id_, offset_, *point);
            spilled = outcome.kept;
            if (outcome.thinned) spacing_.store(spacing_.load() * 2);
        }
        auto old = pointCache().find<LzmaResumeIndex>(id_);
        auto index = std::make_shared<LzmaResumeIndex>();
        if (old) index->streams = old->streams;
        auto& points = index->streams[offset_];
        auto at = std::lower_bound(points.begin(), points.end(), point->unpackedOffset,
                                   [](const Snapshot& p, std::uint64_t o) { return p->unpackedOffset < o; });
        if (at != points.end() && (*at)->unpackedOffset == point->unpackedOffset) return;
        points.insert(at, std::move(point));
        while (index->memoryBytes() > kFileBudget && points.size() > 1) {
            std::vector<Snapshot> kept;
            for (size_t i = 0; i < points.size(); ++i)
                if (i % 2 == 1 || i + 1 == points.size()) kept.push_back(points[i]);
            points = std::move(kept);
            if (!spilled) spacing_.store(spacing_.load() * 2);
        }
        // Still too much: the file's other streams give way to this one.
        for (auto it = index->streams.begin(); it != index->streams.end() && index->memoryBytes() > kFileBudget;)
            it = it->first == offset_ ? std::next(it) : index->streams.erase(it);
        pointCache().put(id_, std::move(index));
    }

    std::unique_ptr<lzma::LzmaDecoder> decoder_;
    FileIdentity id_;
    std::uint64_t offset_;
    std::atomic<std::uint64_t> spacing_;  // doubled by the helper thread when it thins the points
    bool record_;
    std::uint64_t nextAt_;
    std::thread pending_;
};

// A decoder going on from a point: from memory, else from disk (a disk point
// that fails is let go); null when neither serves.
std::unique_ptr<lzma::LzmaDecoder> resumeAt(const KnownPoint& point, const FileIdentity& id, std::uint64_t offset,
                                            const PackedFrom& packedFrom, const lzma::DecoderSettings& settings) {
    auto from = [&](const lzma::DecoderSnapshot& snap) -> std::unique_ptr<lzma::LzmaDecoder> {
        auto packed = packedFrom(snap.packedOffset);
        if (!packed) return nullptr;
        auto resumed = lzma::LzmaDecoder::resume(std::move(packed), settings, snap);
        return resumed ? std::move(*resumed) : nullptr;
    };
    if (point.memory)
        if (auto d = from(*point.memory)) return d;
    if (point.disk) {
        auto snap = point.disk->load(id, offset);
        if (snap)
            if (auto d = from(*snap)) return d;
        dropSpilledPoint(id, offset, point.disk);
    }
    return nullptr;
}

// The stretches of a stream between its resume points (points[0] being the
// stream's start, with nothing to resume from), from points[first] on,
// `count` of them, the last one running to the stream's end.
struct Stretches {
    FileIdentity id;
    std::uint64_t offset;
    PackedFrom packedFrom;
    lzma::DecoderSettings settings;
    std::vector<KnownPoint> points;
    size_t first, count;
    std::uint64_t spacing;
    bool record;
};

// One stretch, by a decoder of its own from the point at its start (or, when
// that point fails, from one before it or the stream's start, its output up
// to the stretch's start passed over), leaving points as a single decoder would.
Status decodeStretch(const Stretches& s, size_t k, PartOutput& out) {
    gStretchesDecoded.fetch_add(1, std::memory_order_relaxed);
    const size_t p = s.first + k;
    const std::uint64_t begin = s.points[p].at;
    const bool last = k + 1 == s.count;
    std::uint64_t left = last ? UINT64_MAX : s.points[p + 1].at - begin;
    std::unique_ptr<lzma::LzmaDecoder> decoder;
    std::uint64_t at = 0;
    for (size_t j = p + 1; j-- > 0 && !decoder;)
        if ((decoder = resumeAt(s.points[j], s.id, s.offset, s.packedFrom, s.settings))) at = s.points[j].at;
    if (!decoder) {
        auto fresh = lzma::LzmaDecoder::open(s.packedFrom(0), s.settings);
        if (!fresh) return fresh.takeError();
        decoder = std::move(*fresh);
    }
    // Leaving the points it passes that are not known (those lost, and past the last one).
    auto data = std::make_unique<RecordingDecoder>(std::move(decoder), s.id, s.offset, s.spacing, s.record);
    std::vector<char> skipped;
    while (at < begin) {
        skipped.resize(256 * 1024);
        auto n = data->read(std::span<char>(skipped).first(static_cast<size_t>(std::min<std::uint64_t>(skipped.size(), begin - at))));
        if (!n) return n.takeError();
        if (*n == 0) return Error("7z: damaged LZMA data");
        at += *n;
    }
    while (left > 0) {
        std::span<char> room = out.room();
        if (room.empty()) return Ok;  // the reader went away
        auto n = data->read(room.first(static_cast<size_t>(std::min<std::uint64_t>(room.size(), left))));
        if (!n) return n.takeError();
        if (*n == 0) {
            if (last) return Ok;
            return Error("7z: damaged LZMA data");
        }
        out.wrote(*n);
        if (!last) left -= *n;
    }
    return Ok;
}

}  // namespace

std::uint64_t stretchesDecoded() { return gStretchesDecoded.load(std::memory_order_relaxed); }

std::uint64_t resumePointSpacing() { return gSpacing.load(); }
void setResumePointSpacing(std::uint64_t bytes) { gSpacing.store(std::max<std::uint64_t>(bytes, 4096)); }

std::vector<std::uint64_t> resumePointsOf(const File& file, std::uint64_t offset) {
    std::vector<std::uint64_t> out;
    if (auto id = FileIdentity::of(file))
        for (const auto& p : knownPoints(*id, offset)) out.push_back(p.at);
    return out;
}

void dropResumePointsInMemory(const File& file) {
    if (auto id = FileIdentity::of(file)) pointCache().drop(*id);
}

Result<ResumableLzma> openResumableLzma(const File& file, std::uint64_t offset, const PackedFrom& packedFrom,
                                        const lzma::DecoderSettings& settings, std::uint64_t from, std::uint64_t to,
                                        std::uint64_t memoryLimit) {
    ResumableLzma out;
    const std::uint64_t decoding = lzma::decoderMemory(settings);
    // A snapshot in the making holds a copy of the window, and its compressed form.
    const bool record = decoding * 3 <= memoryLimit;
    out.memory = record ? decoding * 3 : decoding;
    auto id = FileIdentity::of(file);
    // Points never start before the window is full: a snapshot of a part-used
    // window would cost nearly as much and spare little.
    std::uint64_t spacing = std::max<std::uint64_t>(resumePointSpacing(), settings.dictSize);

    if (id) {
        auto points = knownPoints(*id, offset);
        // With points between `from` and `to`, two workers decode the
        // stretches between them at once, when the memory limit allows; the
        // stream's start is the first stretch's start when no point comes
        // before `from`.
        std::vector<KnownPoint> starts(1);
        starts.insert(starts.end(), points.begin(), points.end());
        size_t first = 0, end = 0;
        for (size_t i = 0; i < starts.size(); ++i) {
            if (starts[i].at <= from) first = i;
            if (starts[i].at < to) end = i + 1;
        }
        const unsigned threads = std::min(2u, std::thread::hardware_concurrency());
        if (end >= first + 2 && threads == 2) {
            std::uint64_t longest = 0;
            for (size_t i = first; i + 1 < end; ++i) longest = std::max(longest, starts[i + 1].at - starts[i].at);
            // A stretch that holds half of itself when its turn comes keeps both workers busy.
            const std::uint64_t ahead = std::clamp<std::uint64_t>(longest / 2, 1 << 20, 32 << 20);
            // Per worker: its decoder, a point being loaded (compressed and
            // whole) or left, what its stretch holds for the reader and the
            // piece being filled; and the piece being read.
            const std::uint64_t memory = threads * (decoding * 3 + ahead + 2 * kOrderedPieceSize) + kOrderedPieceSize;
            if (memory <= memoryLimit) {
                out.startsAt = starts[first].at;
                out.memory = memory;
                auto stretches = std::make_shared<const Stretches>(
                    Stretches{*id, offset, packedFrom, settings, std::move(starts), first, end - first, spacing, record});
                out.data = makeOrderedPartReader(0, end - first, threads, ahead, [stretches] {
                    return PartDecoder(
                        [stretches](size_t k, PartOutput& part) { return decodeStretch(*stretches, k, part); });
                });
                return out;
            }
        }
        // Else one decoder from the last point at or before `from`; one that
        // cannot be read (a file on disk cut short, altered or swept) gives
        // way to the one before it, and the last resort is the stream's start.
        for (auto it = points.rbegin(); it != points.rend(); ++it) {
            if (it->at > from) continue;
            if (auto resumed = resumeAt(*it, *id, offset, packedFrom, settings)) {
                out.startsAt = it->at;
                out.data = std::make_unique<RecordingDecoder>(std::move(resumed), *id, offset, spacing, record);
                return out;
            }
        }
    }
    auto decoder = lzma::LzmaDecoder::open(packedFrom(0), settings);
    if (!decoder) return decoder.takeError();
    if (id)
        out.data = std::make_unique<RecordingDecoder>(std::move(*decoder), *id, offset, spacing, record);
    else
        out.data = std::move(*decoder);
    return out;
}

}  // namespace cratelens::sevenzip
