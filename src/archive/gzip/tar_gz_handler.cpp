#include <algorithm>
#include <functional>
#include <optional>

#include "archive/gzip/gzip_index.hpp"
#include "archive/gzip/gzip_reader.hpp"
#include "archive/gzip/tar_reader.hpp"
#include "archive/formats.hpp"
#include "archive/names/legacy_names.hpp"
#include "archive/names/utf8.hpp"
#include "archive/tar/tar_entries.hpp"
#include "common/log.hpp"

// A tar archive inside a gzip stream. Listing reads it front to back and leaves
// an index behind; reading an entry starts near it when the index allows.
namespace cratelens {

namespace {

// Resume points about this far apart in the decompressed data: reading an
// entry decodes at most this much before its header (some 20 ms). Finding a
// point costs the listing about a millisecond, some 5% of its time at this
// spacing (8 MiB: 7%, 16 MiB: 3.5%).
constexpr std::uint64_t kResumeSpacing = 12ULL << 20;
// Past this, one archive's points thin out (see GzipReader::recordResumePoints).
constexpr size_t kMaxPointBytes = 16 << 20;

// The archive file, the gzip stream over it and the tar reader over that;
// destroyed in reverse, so the gzip stream is closed before the file.
struct OpenTarGz {
    File file;
    std::unique_ptr<GzipReader> gzip;
    std::unique_ptr<TarReader> tar;

    static Result<std::unique_ptr<OpenTarGz>> open(const LocatedArchive& archive) {
        auto f = openArchiveFile(archive, kPlainFileOpen);
        if (!f) return f.takeError();
        auto opened = std::make_unique<OpenTarGz>();
        opened->file = std::move(f).value();
        if (auto err = opened->startAtBeginning()) return *err;
        return opened;
    }
    Status startAtBeginning() {
        dropReaders();
        if (auto err = file.seek(0)) return err;
        auto gz = GzipReader::open(file);
        if (!gz) return gz.takeError();
        gzip = std::move(gz).value();
        tar = std::make_unique<TarReader>(*gzip);
        return Ok;
    }
    void dropReaders() {
        tar.reset();
        if (gzip) (void)gzip->close();  // closing what was only read loses nothing
        gzip.reset();
    }
    ~OpenTarGz() {
        dropReaders();
        (void)file.close();  // closing what was only read loses nothing
    }
};

std::optional<FileIdentity> identityOf(const File& file) {
    auto st = file.stat();
    if (!st) return std::nullopt;
    return FileIdentity::of(*st);
}

// After a complete listing: keeps what the read noted, for the entries to be
// opened without decoding everything before them. A small archive (no point
// past its start) gains nothing and keeps nothing; nor does a file that changed
// while it was read.
void keepIndex(OpenTarGz& opened, const std::optional<FileIdentity>& before, TarHeaderOffsets entries,
               std::optional<CodePage> namesCodePage) {
    auto points = opened.gzip->takeResumePoints();
    if (points.empty() || !before || identityOf(opened.file) != before) return;
    if (fingerprintResumePoints(opened.file, points)) return;
    const size_t pointCount = points.size();
    auto index = std::make_shared<GzipIndex>(std::move(points), std::move(entries));
    index->setNamesCodePage(namesCodePage);
    logf("gzip 索引: {} ({} 个恢复点, {} 字节)", opened.file.path(), pointCount, index->memoryBytes());
    GzipIndexCache::shared().put(*before, std::move(index));
}

enum class IndexedLookup { Found, Absent, Unusable };

// Stands the tar reader at the first entry named filePath, starting each try
// at the last resume point before the entry's headers. The index only names
// candidates: each is checked by reading its header, and anything unexpected
// leaves the lookup to a read from the start.
IndexedLookup openIndexedEntry(OpenTarGz& opened, const GzipIndex& index, const std::string& filePath,
                               std::uint64_t& headerFound) {
    const auto candidates = index.entryCandidates(filePath);
    if (candidates.empty()) return IndexedLookup::Absent;
    for (std::uint64_t headerOffset : candidates) {
        opened.dropReaders();
        std::uint64_t skip = headerOffset;
        if (const GzipResumePoint* point = index.pointAtOrBefore(headerOffset)) {
            auto gz = GzipReader::openAt(opened.file, *point);
            if (!gz) return IndexedLookup::Unusable;
            opened.gzip = std::move(gz).value();
            skip -= point->out;
        } else if (opened.startAtBeginning()) {
            return IndexedLookup::Unusable;
        }
        if (opened.gzip->discard(skip)) return IndexedLookup::Unusable;
        opened.tar = std::make_unique<TarReader>(*opened.gzip);
        auto more = opened.tar->next();
        if (!more || !*more) return IndexedLookup::Unusable;
        // A legacy name is checked once decoded.
        const std::string& name = opened.tar->header().name;
        if (name == filePath || !isUtf8(name)) {
            headerFound = headerOffset;
            return IndexedLookup::Found;
        }
    }
    return IndexedLookup::Unusable;
}

// The tar entries one after the other; the reader stands at the data of the
// entry given last. Listing notes each header's offset for the index.
class TarGzWalk final : public EntryWalk {
public:
    explicit TarGzWalk(std::unique_ptr<OpenTarGz> opened) : opened_(std::move(opened)) {}

    // Notes where each entry's headers begin and the CRC-32 of its data.
    void recordForIndex() {
        notes_.record();
        opened_->tar->checksumEntries();
    }
    // The entry found through an index: its data are checked against the
    // CRC-32 its listing took.
    void expectDataCrc(std::optional<std::uint32_t> crc) { expectedCrc_ = crc; }
    // Names that are not UTF-8 are decoded in the archive's legacy code page.
    void decodeNames(LegacyNameDecoder::RawWalkOpener openRawWalk, std::optional<CodePage> known = std::nullopt) {
        notes_.decodeNames(std::move(openRawWalk), known);
    }
    std::optional<CodePage> namesCodePage() const { return notes_.codePage(); }
    OpenTarGz& opened() { return *opened_; }
    TarHeaderOffsets takeRecorded() { return notes_.takeOffsets(); }
    // The walk ends before the entry whose headers begin at `offset`.
    void endBefore(std::uint64_t offset) { endBefore_ = offset; }
    // The reader already stands at the walk's first entry, in the middle of
    // the stream; the stream is still checked to its end.
    void startAtCurrent() {
        atCurrent_ = true;
        inMiddle_ = true;
        drainAtEnd_ = true;
    }

    // Resume points and header offsets are noted as the walk goes, and kept
    // when it reaches the end of the stream (checked to its last byte).
    void leaveIndex() override {
        if (notes_.recording() || endBefore_ || inMiddle_) return;
        identity_ = identityOf(opened_->file);
        if (identity_ && GzipIndexCache::shared().find(*identity_)) return;  // kept already
        opened_->gzip->recordResumePoints(kResumeSpacing, kMaxPointBytes);
        recordForIndex();
        drainAtEnd_ = true;
        keepAtEnd_ = true;
    }

    Result<std::optional<const WalkEntry*>> next() override {
        if (atCurrent_) {
            atCurrent_ = false;
            auto e = describe(opened_->tar->header());
            if (!e) return e.takeError();
            return std::optional<const WalkEntry*>(*e);
        }
        auto more = opened_->tar->next();
        if (!more) return more.takeError();
        notes_.passed(opened_->tar->passedEntryCrc());
        if (!*more || (endBefore_ && opened_->tar->headerOffset() >= *endBefore_)) {
            if (drainAtEnd_ && !endBefore_) {
                drainAtEnd_ = false;
                if (auto err = drainToEnd(*opened_->gzip)) return *err;
                if (keepAtEnd_) keepIndex(*opened_, identity_, takeRecorded(), namesCodePage());
            }
            return std::optional<const WalkEntry*>();
        }
        const TarHeader& h = opened_->tar->header();
        auto e = describe(h);
        if (!e) return e.takeError();
        notes_.note(h, opened_->tar->headerOffset());
        return std::optional<const WalkEntry*>(*e);
    }
    // The header the reader stands at, as a walk entry, its name decoded.
    Result<const WalkEntry*> describe(const TarHeader& h) { return notes_.describe(h, timesWanted_); }
    Result<std::unique_ptr<FileReader>> openData() override {
        GzipReader& gzip = *opened_->gzip;
        // A walk that goes on keeps the archive open past each entry's data;
        // the walk closes it when it goes.
        if (continuesAfterData_) return std::unique_ptr<FileReader>(std::make_unique<TarReadCloser>(*opened_->tar, nullptr));
        auto data = std::unique_ptr<FileReader>(
            std::make_unique<TarReadCloser>(*opened_->tar, [&gzip] { return gzip.close(); }));
        const TarHeader& h = opened_->tar->header();
        if (expectedCrc_ && tarEntryHasData(h) && !h.sparse)
            return std::unique_ptr<FileReader>(
                std::make_unique<CrcCheckedData>(std::move(data), static_cast<std::uint64_t>(h.size), *expectedCrc_));
        return data;
    }

private:
    std::unique_ptr<OpenTarGz> opened_;
    TarEntryNotes notes_;
    std::optional<std::uint64_t> endBefore_;
    bool atCurrent_ = false;
    bool inMiddle_ = false;
    bool drainAtEnd_ = false;
    bool keepAtEnd_ = false;
    std::optional<FileIdentity> identity_;
    std::optional<std::uint32_t> expectedCrc_;
};

class TarGzFormat final : public ArchiveFormat {
public:
    Result<std::unique_ptr<EntryWalk>> walk(const LocatedArchive& archive) override {
        auto opened = OpenTarGz::open(archive);
        if (!opened) return opened.takeError();
        auto walk = std::make_unique<TarGzWalk>(std::move(opened).value());
        walk->decodeNames(rawWalkOpener(archive));
        return std::unique_ptr<EntryWalk>(std::move(walk));
    }

    // Two walks when an index of this very file is kept: the first from the
    // start, the second from the resume point before the entry that begins
    // about halfway through, checked to be the entry the index names there.
    std::vector<std::unique_ptr<EntryWalk>> walkInParts(const LocatedArchive& archive, unsigned parts) override {
        if (parts != 2) return {};
        auto first = OpenTarGz::open(archive);
        auto second = OpenTarGz::open(archive);
        if (!first || !second) return {};
        const auto id = identityOf((*first)->file);
        if (!id || identityOf((*second)->file) != id) return {};
        const auto index = GzipIndexCache::shared().find(*id);
        if (!index) return {};
        const auto middle = index->firstEntryFrom(index->lastEntryOffset() / 2);
        if (!middle || middle->second == 0) return {};
        OpenTarGz& o = **second;
        o.dropReaders();
        std::uint64_t skip = middle->second;
        if (const GzipResumePoint* point = index->pointAtOrBefore(middle->second)) {
            auto gz = GzipReader::openAt(o.file, *point);
            if (!gz) return {};
            o.gzip = std::move(gz).value();
            skip -= point->out;
        } else if (o.startAtBeginning()) {
            return {};
        }
        if (o.gzip->discard(skip)) return {};
        o.tar = std::make_unique<TarReader>(*o.gzip);
        auto more = o.tar->next();
        if (!more || !*more) return {};
        const auto named = index->entryCandidates(o.tar->header().name);
        if (std::find(named.begin(), named.end(), middle->second) == named.end()) return {};
        std::vector<std::unique_ptr<EntryWalk>> walks;
        auto head = std::make_unique<TarGzWalk>(std::move(first).value());
        head->endBefore(middle->second);
        head->decodeNames(rawWalkOpener(archive), index->namesCodePage());
        auto tail = std::make_unique<TarGzWalk>(std::move(second).value());
        tail->startAtCurrent();
        tail->decodeNames(rawWalkOpener(archive), index->namesCodePage());
        walks.push_back(std::move(head));
        walks.push_back(std::move(tail));
        return walks;
    }

    // A complete listing leaves an index of resume points and header offsets behind.
    // It reads the gzip stream on past the tar end marker to its end, so that
    // every member's CRC-32 and length are checked: a damaged file fails its
    // listing rather than listing as whole.
    Result<FileList> listFiles(const LocatedArchive& archive, const ListingLimits& limits) override {
        auto opened = OpenTarGz::open(archive);
        if (!opened) return opened.takeError();
        const auto identity = identityOf((*opened)->file);
        (*opened)->gzip->recordResumePoints(kResumeSpacing, kMaxPointBytes);
        TarGzWalk walk(std::move(opened).value());
        walk.recordForIndex();
        walk.decodeNames(rawWalkOpener(archive));
        auto listed = collectListing(walk, limits);
        if (!listed) return listed;
        if (auto err = drainToEnd(*walk.opened().gzip)) return *err;
        keepIndex(walk.opened(), identity, walk.takeRecorded(), walk.namesCodePage());
        return listed;
    }

    // The first entry named filePath. With an index of this very file the read
    // begins near the entry; otherwise (or should the index not serve) it walks
    // from the start.
    //
    // What a read from a resume point verifies: every byte from the point on is
    // decoded and checked as deflate data, the entry's data must be as long as its
    // header says, and a gzip member that ends within the read has its CRC-32 and
    // length checked (continued from the values noted at the point). What it does
    // not verify again is the compressed data before the point: the listing that
    // made the index decoded it, and the index is only used while the file's
    // identity (device, inode, size, modification and status-change times) and its
    // bytes at the point are what they were then.
    Result<std::unique_ptr<FoundEntry>> findEntry(const LocatedArchive& archive, const std::string& filePath) override {
        auto opened = OpenTarGz::open(archive);
        if (!opened) return opened.takeError();
        OpenTarGz& o = **opened;
        if (auto id = identityOf(o.file)) {
            if (auto index = GzipIndexCache::shared().find(*id)) {
                std::uint64_t headerOffset = 0;
                switch (openIndexedEntry(o, *index, filePath, headerOffset)) {
                    case IndexedLookup::Found: {
                        auto walk = std::make_unique<TarGzWalk>(std::move(opened).value());
                        walk->skipTimes();
                        walk->decodeNames(rawWalkOpener(archive), index->namesCodePage());
                        auto e = walk->describe(walk->opened().tar->header());
                        if (!e) return e.takeError();
                        if (entryNamed(**e, filePath)) {
                            walk->expectDataCrc(index->entries().dataCrc(headerOffset));
                            return foundAt(std::move(walk), **e, filePath);
                        }
                        // Another name of the same hash: read from the start.
                        if (auto err = walk->opened().startAtBeginning()) return *err;
                        return findFirst(std::move(walk), filePath);
                    }
                    case IndexedLookup::Absent: return entryNotFoundError();
                    case IndexedLookup::Unusable:
                        GzipIndexCache::shared().drop(*id);
                        if (auto err = o.startAtBeginning()) return *err;
                        break;
                }
            }
        }
        auto walk = std::make_unique<TarGzWalk>(std::move(opened).value());
        walk->decodeNames(rawWalkOpener(archive));
        return findFirst(std::move(walk), filePath);
    }

private:
    // The same archive walked again with its names as stored.
    static LegacyNameDecoder::RawWalkOpener rawWalkOpener(const LocatedArchive& archive) {
        return [archive]() -> Result<std::unique_ptr<EntryWalk>> {
            auto opened = OpenTarGz::open(archive);
            if (!opened) return opened.takeError();
            return std::unique_ptr<EntryWalk>(std::make_unique<TarGzWalk>(std::move(opened).value()));
        };
    }
};

}  // namespace

ArchiveFormat& tarGzFormat() {
    static TarGzFormat format;
    return format;
}

}  // namespace cratelens
