#include <optional>

#include "archive/codecs/stream_decoder.hpp"
#include "archive/formats.hpp"
#include "archive/gzip/tar_reader.hpp"
#include "archive/names/legacy_names.hpp"
#include "archive/tar/tar_entries.hpp"
#include "common/file_range_reader.hpp"

// A tar archive, plain or inside a bzip2, xz or Zstandard stream, read front
// to back. A listing also decodes what follows the tar end marker, so that a
// damaged stream fails its own checks there rather than passing unnoticed.
// The entries of a plain tar lie in the file as they are: a read can start at
// any byte of one without reading what lies before.
namespace cratelens {

namespace {

// The archive file, the decoder over it (none for a plain tar) and the tar
// reader over that; destroyed in reverse, so each reader goes before its source.
struct OpenTar {
    File file;
    std::unique_ptr<FileStream> raw;
    std::unique_ptr<Reader> decoder;
    std::unique_ptr<TarReader> tar;

    static Result<std::unique_ptr<OpenTar>> open(const LocatedArchive& archive,
                                                 std::optional<StreamCompression> compression) {
        auto f = openArchiveFile(archive, kPlainFileOpen);
        if (!f) return f.takeError();
        auto opened = std::make_unique<OpenTar>();
        opened->file = std::move(f).value();
        opened->raw = std::make_unique<FileStream>(opened->file);
        if (compression) {
            auto decoder = openFileDecoder(*compression, opened->file, *opened->raw);
            if (!decoder) return decoder.takeError();
            opened->decoder = std::move(decoder).value();
        }
        opened->tar = std::make_unique<TarReader>(opened->decoder ? *opened->decoder : *opened->raw);
        return opened;
    }
    ~OpenTar() {
        tar.reset();
        decoder.reset();
        raw.reset();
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
    void decodeNames(LegacyNameDecoder::RawWalkOpener openRawWalk) { names_.emplace(std::move(openRawWalk)); }

    Result<std::optional<const WalkEntry*>> next() override {
        auto more = opened_->tar->next();
        if (!more) return more.takeError();
        if (!*more) return std::optional<const WalkEntry*>();
        describeTarEntry(opened_->tar->header(), timesWanted_, current_);
        if (names_)
            if (auto err = names_->apply(current_)) return *err;
        return std::optional<const WalkEntry*>(&current_);
    }
    Result<std::unique_ptr<FileReader>> openData() override {
        const TarHeader& h = opened_->tar->header();
        if (!opened_->decoder && tarEntryHasData(h) && !h.sparse)
            return std::unique_ptr<FileReader>(std::make_unique<PlainTarData>(
                *opened_->tar, opened_->file, opened_->tar->dataOffset(), static_cast<std::uint64_t>(h.size)));
        return std::unique_ptr<FileReader>(std::make_unique<TarReadCloser>(*opened_->tar, nullptr));
    }
    // After the last entry: the rest of the compressed stream, decoded for its checks.
    Status checkStreamEnd() { return opened_->decoder ? drainToEnd(*opened_->decoder) : Ok; }

private:
    std::unique_ptr<OpenTar> opened_;
    std::optional<LegacyNameDecoder> names_;
    WalkEntry current_;
};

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

    Result<FileList> listFiles(const LocatedArchive& archive, const ListingLimits& limits) override {
        auto opened = OpenTar::open(archive, compression_);
        if (!opened) return opened.takeError();
        TarWalk walk(std::move(opened).value());
        walk.decodeNames(rawWalkOpener(archive));
        auto listed = collectListing(walk, limits);
        if (!listed) return listed;
        if (auto err = walk.checkStreamEnd()) return *err;
        return listed;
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
