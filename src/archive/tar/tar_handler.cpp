#include <optional>

#include "archive/codecs/bzip2_blocks.hpp"
#include "archive/codecs/decode_ahead.hpp"
#include "archive/codecs/lzma_reader.hpp"
#include "archive/codecs/stream_decoder.hpp"
#include "archive/codecs/xz_blocks.hpp"
#include "archive/codecs/zstd_reader.hpp"
#include "archive/formats.hpp"
#include "archive/gzip/tar_reader.hpp"
#include "archive/names/legacy_names.hpp"
#include "archive/names/utf8.hpp"
#include "archive/tar/stream_resume_index.hpp"
#include "archive/tar/tar_entries.hpp"
#include "common/file_range_reader.hpp"
#include "common/log.hpp"

// A tar archive, plain or inside a bzip2, xz or Zstandard stream, read front
// to back. A listing also decodes what follows the tar end marker, so that a
// damaged stream fails its own checks there rather than passing unnoticed.
// A listing of a .bz2, a multi-block .xz or a multi-frame .zst leaves an
// index, and an entry is then read from the block or frame that holds its
// headers.
// The entries of a plain tar lie in the file as they are: a read can start at
// any byte of one without reading what lies before.
namespace cratelens {

namespace {

// Resume points of a multi-frame .zst: at least this far apart in the
// decompressed data (an entry read decodes at most this much, besides the
// rest of its frame, before its header), and at most this many per archive.
constexpr std::uint64_t kFrameSpacing = 4ull << 20;
constexpr size_t kMaxFramePoints = 1 << 18;
// Every bzip2 block is a resume point (a block holds at most 900 kB before
// its run-length coding, some 20 ms of decoding).
constexpr size_t kMaxBzip2Points = 1 << 18;

// The archive file, the decoder over it (none for a plain tar) and the tar
// reader over that; destroyed in reverse, so each reader goes before its source.
struct OpenTar {
    File file;
    std::optional<StreamCompression> compression;
    std::unique_ptr<Reader> raw;
    std::unique_ptr<Reader> decoder;
    ZstdReader* zstd = nullptr;  // the decoder (or the one read ahead from), when it is Zstandard's
    Bzip2BlockReader* bzip2 = nullptr;  // the decoder, when it is bzip2's
    std::unique_ptr<TarReader> tar;

    static Result<std::unique_ptr<OpenTar>> open(const LocatedArchive& archive,
                                                 std::optional<StreamCompression> compression) {
        auto f = openArchiveFile(archive, kPlainFileOpen);
        if (!f) return f.takeError();
        auto opened = std::make_unique<OpenTar>();
        opened->file = std::move(f).value();
        opened->compression = compression;
        if (auto err = opened->startAtBeginning()) return *err;
        return opened;
    }
    Status startAtBeginning() {
        dropReaders();
        if (auto err = file.seek(0)) return err;
        raw = std::make_unique<FileStream>(file);
        if (compression) {
            auto d = openFileDecoder(*compression, file, *raw);
            if (!d) return d.takeError();
            decoder = std::move(d).value();
            zstd = dynamic_cast<ZstdReader*>(decoder.get());
            bzip2 = dynamic_cast<Bzip2BlockReader*>(decoder.get());
            // Zstandard and xz (liblzma's own threads hand their blocks out
            // on the caller's) decode on a thread of their own while the tar
            // is walked.
            if (zstd || dynamic_cast<LzmaReader*>(decoder.get()))
                decoder = std::make_unique<DecodeAheadReader>(std::move(decoder));
        }
        tar = std::make_unique<TarReader>(decoder ? *decoder : *raw);
        return Ok;
    }
    // Stands the decoder at the index's point `k`, a block or frame start
    // whose bytes in the file are still those the listing saw.
    Status startAt(const StreamResumeIndex& index, size_t k) {
        dropReaders();
        const StreamResumePoint& p = index.points()[k];
        auto fingerprint = fileFingerprint(file, p.packed);
        if (!fingerprint) return fingerprint.takeError();
        if (*fingerprint != p.fingerprint) return Error("the file changed at a resume point");
        if (*compression == StreamCompression::Xz) {
            decoder = makeXzBlockReader(file, index.xzBlocks(), k, "xz", kXzStreamMemoryLimit);
        } else if (*compression == StreamCompression::Bzip2) {
            decoder = std::make_unique<Bzip2BlockReader>(file, "bzip2", index.bzip2Blocks()[k]);
        } else {
            auto st = file.stat();
            if (!st) return st.takeError();
            raw = std::make_unique<FileRangeReader>(file, p.packed, static_cast<std::uint64_t>(st->st_size));
            decoder = std::make_unique<ZstdReader>(*raw, "zstd");
        }
        tar = std::make_unique<TarReader>(*decoder);
        return Ok;
    }
    void dropReaders() {
        tar.reset();
        zstd = nullptr;
        bzip2 = nullptr;
        decoder.reset();
        raw.reset();
    }
    ~OpenTar() {
        dropReaders();
        (void)file.close();  // closing what was only read loses nothing
    }
};

// An entry of a plain tar whose bytes lie in one run of the file: read through
// the tar reader from its start, or straight from the file from any offset on.
class PlainTarData final : public FileReader, public Restartable {
public:
    PlainTarData(TarReader& tar, File& file, std::uint64_t dataStart, std::uint64_t size)
        : tar_(tar), file_(file), dataStart_(dataStart), size_(size) {}
    Result<size_t> read(std::span<char> buf) override { return direct_ ? direct_->read(buf) : tar_.read(buf); }
    Status close() override { return Ok; }
    Restartable* restartable() override { return this; }
    Result<std::uint64_t> restartNear(std::uint64_t offset) override {
        offset = std::min(offset, size_);
        direct_.emplace(file_, dataStart_ + offset, dataStart_ + size_);
        return offset;
    }

private:
    TarReader& tar_;
    File& file_;
    std::uint64_t dataStart_, size_;
    std::optional<FileRangeReader> direct_;
};

class TarWalk final : public EntryWalk {
public:
    explicit TarWalk(std::unique_ptr<OpenTar> opened) : opened_(std::move(opened)) {}

    // Names that are not UTF-8 are decoded in the archive's legacy code page.
    void decodeNames(LegacyNameDecoder::RawWalkOpener openRawWalk) { notes_.decodeNames(std::move(openRawWalk)); }
    // Notes where each entry's headers begin and the CRC-32 of its data.
    void recordForIndex() {
        notes_.record();
        opened_->tar->checksumEntries();
    }
    OpenTar& opened() { return *opened_; }
    TarHeaderOffsets takeRecorded() { return notes_.takeOffsets(); }
    // The entry found through an index: its data are checked against the
    // CRC-32 its listing took.
    void expectDataCrc(std::optional<std::uint32_t> crc) { expectedCrc_ = crc; }

    Result<std::optional<const WalkEntry*>> next() override {
        auto more = opened_->tar->next();
        if (!more) return more.takeError();
        notes_.passed(opened_->tar->passedEntryCrc());
        if (!*more) return std::optional<const WalkEntry*>();
        const TarHeader& h = opened_->tar->header();
        auto e = describe(h);
        if (!e) return e.takeError();
        notes_.note(h, opened_->tar->headerOffset());
        return std::optional<const WalkEntry*>(*e);
    }
    // The header the reader stands at, as a walk entry, its name decoded.
    Result<const WalkEntry*> describe(const TarHeader& h) { return notes_.describe(h, timesWanted_); }
    Result<std::unique_ptr<FileReader>> openData() override {
        const TarHeader& h = opened_->tar->header();
        if (!opened_->decoder && tarEntryHasData(h) && !h.sparse)
            return std::unique_ptr<FileReader>(std::make_unique<PlainTarData>(
                *opened_->tar, opened_->file, opened_->tar->dataOffset(), static_cast<std::uint64_t>(h.size)));
        auto data = std::unique_ptr<FileReader>(std::make_unique<TarReadCloser>(*opened_->tar, nullptr));
        if (expectedCrc_ && tarEntryHasData(h) && !h.sparse)
            return std::unique_ptr<FileReader>(
                std::make_unique<CrcCheckedData>(std::move(data), static_cast<std::uint64_t>(h.size), *expectedCrc_));
        return data;
    }
    // After the last entry: the rest of the compressed stream, decoded for its checks.
    Status checkStreamEnd() { return opened_->decoder ? drainToEnd(*opened_->decoder) : Ok; }

private:
    std::unique_ptr<OpenTar> opened_;
    TarEntryNotes notes_;
    std::optional<std::uint32_t> expectedCrc_;
};

// After a complete listing of a .bz2 of several blocks, a multi-block .xz or
// a multi-frame .zst: keeps where a decoder can start and where each entry's headers begin. A file of
// one block or frame keeps nothing (its entries are read from the start), nor
// does a file that changed while it was read.
void keepIndex(OpenTar& opened, const std::optional<FileIdentity>& before, TarHeaderOffsets entries) {
    if (!before || FileIdentity::of(opened.file) != before) return;
    std::vector<StreamResumePoint> points;
    std::vector<XzBlock> blocks;
    std::vector<Bzip2BlockStart> bzip2Blocks;
    if (*opened.compression == StreamCompression::Xz) {
        auto found = readXzBlocks(opened.file, "xz");
        if (!found || found->size() < 2) return;
        blocks = std::move(found).value();
        for (const XzBlock& b : blocks) points.push_back({b.packedOffset, b.unpackedOffset, 0});
    } else if (opened.zstd) {
        for (const auto& f : opened.zstd->takeFrameStarts())
            if (f.packed < static_cast<std::uint64_t>(before->size)) points.push_back({f.packed, f.unpacked, 0});
        if (points.empty()) return;
    } else if (opened.bzip2) {
        for (const auto& b : opened.bzip2->takeBlockStarts())
            if (b.bit / 8 < static_cast<std::uint64_t>(before->size)) {
                points.push_back({b.bit / 8, b.unpacked, 0});
                bzip2Blocks.push_back(b);
            }
        if (points.empty()) return;
    } else {
        return;
    }
    for (auto& p : points) {
        auto fingerprint = fileFingerprint(opened.file, p.packed);
        if (!fingerprint) return;
        p.fingerprint = *fingerprint;
    }
    const size_t pointCount = points.size();
    auto index = std::make_shared<StreamResumeIndex>(std::move(points), std::move(blocks), std::move(entries),
                                                     std::move(bzip2Blocks));
    logf("{} 索引: {} ({} 个恢复点, {} 字节)", compressionName(*opened.compression), opened.file.path(), pointCount,
         index->memoryBytes());
    GzipIndexCache::shared().put(*before, std::move(index));
}

Status skipBytes(Reader& stream, std::uint64_t n) {
    char buf[64 * 1024];
    while (n > 0) {
        auto got = stream.read({buf, static_cast<size_t>(std::min<std::uint64_t>(n, sizeof buf))});
        if (!got) return got.takeError();
        if (*got == 0) return Error("the data ends before a resume point's entry");
        n -= *got;
    }
    return Ok;
}

enum class IndexedLookup { Found, Absent, Unusable };

// Stands the tar reader at the first entry named filePath, starting each try
// at the last block or frame before the entry's headers. The index only names
// candidates: each is checked by reading its header, and anything unexpected
// leaves the lookup to a read from the start.
IndexedLookup openIndexedEntry(OpenTar& opened, const StreamResumeIndex& index, const std::string& filePath,
                               std::uint64_t& headerFound) {
    const auto candidates = index.entries().candidates(filePath);
    if (candidates.empty()) return IndexedLookup::Absent;
    for (std::uint64_t headerOffset : candidates) {
        std::uint64_t skip = headerOffset;
        if (auto k = index.pointAtOrBefore(headerOffset)) {
            if (opened.startAt(index, *k)) return IndexedLookup::Unusable;
            skip -= index.points()[*k].unpacked;
        } else if (opened.startAtBeginning()) {
            return IndexedLookup::Unusable;
        }
        if (skipBytes(*opened.decoder, skip)) return IndexedLookup::Unusable;
        opened.tar = std::make_unique<TarReader>(*opened.decoder);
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

class TarFormat final : public ArchiveFormat {
public:
    explicit TarFormat(std::optional<StreamCompression> compression) : compression_(compression) {}

    Result<std::unique_ptr<EntryWalk>> walk(const LocatedArchive& archive) override {
        auto opened = OpenTar::open(archive, compression_);
        if (!opened) return opened.takeError();
        auto walk = std::make_unique<TarWalk>(std::move(opened).value());
        walk->decodeNames(rawWalkOpener(archive));
        return std::unique_ptr<EntryWalk>(std::move(walk));
    }

    // A listing of a tar in bzip2, xz or Zstandard leaves an index of block or frame
    // starts and header offsets behind.
    Result<FileList> listFiles(const LocatedArchive& archive, const ListingLimits& limits) override {
        auto opened = OpenTar::open(archive, compression_);
        if (!opened) return opened.takeError();
        const auto identity = FileIdentity::of((*opened)->file);
        if ((*opened)->zstd) (*opened)->zstd->recordFrameStarts(kFrameSpacing, kMaxFramePoints);
        if ((*opened)->bzip2) (*opened)->bzip2->recordBlockStarts(0, kMaxBzip2Points);
        TarWalk walk(std::move(opened).value());
        walk.decodeNames(rawWalkOpener(archive));
        if (indexed()) walk.recordForIndex();
        auto listed = collectListing(walk, limits);
        if (!listed) return listed;
        if (auto err = walk.checkStreamEnd()) return *err;
        if (indexed()) keepIndex(walk.opened(), identity, walk.takeRecorded());
        return listed;
    }

    // The first entry named filePath. With an index of this very file the read
    // begins at the block or frame that holds the entry's headers; otherwise
    // (or should the index not serve) it walks from the start. A read from a
    // block or frame checks what it decodes as a read from the start does
    // (block checks, frame checksums); the data before it were checked by the
    // listing that made the index, which serves only while the file's identity
    // and its bytes at the point are what they were then.
    Result<std::unique_ptr<FoundEntry>> findEntry(const LocatedArchive& archive, const std::string& filePath) override {
        if (!indexed()) return ArchiveFormat::findEntry(archive, filePath);
        auto opened = OpenTar::open(archive, compression_);
        if (!opened) return opened.takeError();
        OpenTar& o = **opened;
        if (auto id = FileIdentity::of(o.file)) {
            if (auto index = GzipIndexCache::shared().find<StreamResumeIndex>(*id)) {
                std::uint64_t headerOffset = 0;
                switch (openIndexedEntry(o, *index, filePath, headerOffset)) {
                    case IndexedLookup::Found: {
                        auto walk = std::make_unique<TarWalk>(std::move(opened).value());
                        walk->skipTimes();
                        walk->decodeNames(rawWalkOpener(archive));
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
        auto walk = std::make_unique<TarWalk>(std::move(opened).value());
        walk->decodeNames(rawWalkOpener(archive));
        return findFirst(std::move(walk), filePath);
    }

private:
    // The same archive walked again with its names as stored.
    LegacyNameDecoder::RawWalkOpener rawWalkOpener(const LocatedArchive& archive) const {
        return [archive, compression = compression_]() -> Result<std::unique_ptr<EntryWalk>> {
            auto opened = OpenTar::open(archive, compression);
            if (!opened) return opened.takeError();
            return std::unique_ptr<EntryWalk>(std::make_unique<TarWalk>(std::move(opened).value()));
        };
    }
    bool indexed() const {
        return compression_.has_value();
    }

    std::optional<StreamCompression> compression_;
};

}  // namespace

ArchiveFormat& tarFormat() {
    static TarFormat format(std::nullopt);
    return format;
}

ArchiveFormat& tarBzip2Format() {
    static TarFormat format(StreamCompression::Bzip2);
    return format;
}

ArchiveFormat& tarXzFormat() {
    static TarFormat format(StreamCompression::Xz);
    return format;
}

ArchiveFormat& tarZstdFormat() {
    static TarFormat format(StreamCompression::Zstd);
    return format;
}

}  // namespace cratelens
