#include "archive/sevenzip/lzma_resume_points.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "archive/gzip/gzip_index.hpp"

namespace cratelens::sevenzip {

namespace {

using Snapshot = std::shared_ptr<const lzma::DecoderSnapshot>;

std::atomic<std::uint64_t> gSpacing{32ull << 20};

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
        for (const auto& p : pointsOf(id_, offset_))
            if (p->unpackedOffset + spacing_ > at && p->unpackedOffset <= at) return;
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

    // Adds a point to the file's points, thinning this stream's when the file's
    // are past their budget: every other point goes, the last one stays, and
    // this reader leaves points half as often from then on.
    void publish(Snapshot point) {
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
            spacing_.store(spacing_.load() * 2);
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

}  // namespace

std::uint64_t resumePointSpacing() { return gSpacing.load(); }
void setResumePointSpacing(std::uint64_t bytes) { gSpacing.store(std::max<std::uint64_t>(bytes, 4096)); }

std::vector<std::uint64_t> resumePointsOf(const File& file, std::uint64_t offset) {
    std::vector<std::uint64_t> out;
    if (auto id = FileIdentity::of(file))
        for (const auto& p : pointsOf(*id, offset)) out.push_back(p->unpackedOffset);
    return out;
}

Result<ResumableLzma> openResumableLzma(const File& file, std::uint64_t offset, const PackedFrom& packedFrom,
                                        const lzma::DecoderSettings& settings, std::uint64_t from,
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
        auto points = pointsOf(*id, offset);
        auto it = std::upper_bound(points.begin(), points.end(), from,
                                   [](std::uint64_t o, const Snapshot& p) { return o < p->unpackedOffset; });
        if (it != points.begin()) {
            const auto& point = **std::prev(it);
            if (auto packed = packedFrom(point.packedOffset)) {
                auto resumed = lzma::LzmaDecoder::resume(std::move(packed), settings, point);
                if (resumed) {
                    out.startsAt = point.unpackedOffset;
                    out.data = std::make_unique<RecordingDecoder>(std::move(*resumed), *id, offset, spacing, record);
                    return out;
                }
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
