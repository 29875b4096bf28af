#include "archive/formats.hpp"
#include "archive/gzip/gzip_index.hpp"
#include "archive/gzip/gzip_reader.hpp"
#include "common/path.hpp"
#include "common/time.hpp"

// A .gz file holds one compressed file: it lists as one entry of unknown size.
// Its size becomes known to previews once a read has reached its end (see
// GzipFoundEntry).
namespace cratelens {
namespace {

// Resume points about this far apart in the decompressed data: a range is
// decoded from at most this far before its first byte (some 20 ms).
constexpr std::uint64_t kResumeSpacing = 12ULL << 20;
// Past this, one file's points thin out (see GzipReader::recordResumePoints).
constexpr size_t kMaxPointBytes = 16 << 20;

// The file's one entry: the decompressed data. The gzip reader reads the file
// in place, so the walk holds both and closes the reader first.
class GzipWalk final : public EntryWalk {
public:
    static Result<std::unique_ptr<EntryWalk>> start(File file, const std::string& diskPath) {
        auto walk = std::make_unique<GzipWalk>();
        walk->file_ = std::move(file);
        auto gz = GzipReader::open(walk->file_);
        if (!gz) return gz.takeError();
        walk->gzip_ = std::move(gz).value();
        walk->diskPath_ = diskPath;
        return std::unique_ptr<EntryWalk>(std::move(walk));
    }
    ~GzipWalk() override {
        // Closing what was only read loses nothing.
        if (gzip_) (void)gzip_->close();
        gzip_.reset();
        (void)file_.close();
    }

    Result<std::optional<const WalkEntry*>> next() override {
        if (given_) return std::optional<const WalkEntry*>();
        given_ = true;
        FileInfo& info = current_.info;
        info.Name = gzip_->name().empty() ? baseName(diskPath_) : gzip_->name();
        info.Path = info.Name;
        info.Size = -1;  // the header carries no size, and nothing is decompressed to count it
        info.IsDir = false;
        current_.modTimeSeconds =
            gzip_->modTime() == 0 ? std::nullopt : std::optional<std::int64_t>(gzip_->modTime());
        if (timesWanted_)
            info.ModTime = gzip_->modTime() == 0 ? std::string(kUnsetListTime) : formatLocal(gzip_->modTime());
        return std::optional<const WalkEntry*>(&current_);
    }
    Result<std::unique_ptr<FileReader>> openData() override {
        return std::unique_ptr<FileReader>(std::make_unique<Data>(*gzip_));
    }

private:
    struct Data final : FileReader {
        explicit Data(GzipReader& gzip) : gzip(gzip) {}
        Result<size_t> read(std::span<char> buf) override { return gzip.read(buf); }
        Status close() override { return gzip.close(); }
        GzipReader& gzip;
    };
    File file_;
    std::unique_ptr<GzipReader> gzip_;
    std::string diskPath_;
    bool given_ = false;
    WalkEntry current_;
};

// The file's one entry: the decompressed data, whatever name was asked for.
//
// A read from the start that reaches the end of the data (every member's CRC
// and length checked) leaves its resume points and the decompressed size in
// the gzip index cache, under the file's identity; a later request for the
// same version of the file knows the entry's size at once and starts its
// reads at the last point before the bytes it needs.
class GzipFoundEntry final : public FoundEntry {
public:
    // The gzip reader reads the file in place, so the file is opened here first.
    static Result<std::unique_ptr<FoundEntry>> start(File file) {
        auto found = std::make_unique<GzipFoundEntry>();
        found->file_ = std::move(file);
        found->identity_ = FileIdentity::of(found->file_);
        if (found->identity_) found->index_ = GzipIndexCache::shared().find(*found->identity_);
        if (found->index_ && found->index_->decodedSize())
            found->size = static_cast<std::int64_t>(*found->index_->decodedSize());
        auto gz = GzipReader::open(found->file_);
        if (!gz) return gz.takeError();
        found->gzip_ = std::move(gz).value();
        if (found->gzip_->modTime() != 0) found->modTimeSeconds = found->gzip_->modTime();
        if (found->identity_ && found->size < 0) {
            found->gzip_->recordResumePoints(kResumeSpacing, kMaxPointBytes);
            found->recording_ = true;
        }
        return std::unique_ptr<FoundEntry>(std::move(found));
    }
    ~GzipFoundEntry() override {
        // Closing what was only read loses nothing.
        if (gzip_) (void)gzip_->close();
        gzip_.reset();
        (void)file_.close();
    }
    Result<std::unique_ptr<FileReader>> open() override { return std::unique_ptr<FileReader>(std::make_unique<Data>(*this)); }

private:
    struct Data final : FileReader, Restartable {
        explicit Data(GzipFoundEntry& entry) : entry(entry) {}
        Result<size_t> read(std::span<char> buf) override { return entry.read(buf); }
        Status close() override { return entry.gzip_->close(); }
        Restartable* restartable() override { return this; }
        Result<std::uint64_t> restartNear(std::uint64_t offset) override { return entry.restartNear(offset); }
        GzipFoundEntry& entry;
    };

    Result<size_t> read(std::span<char> buf) {
        auto n = gzip_->read(buf);
        if (n && *n == 0 && !buf.empty() && recording_) rememberWholeRead();
        return n;
    }

    // The read from the start has reached the end: its points and the size are
    // kept, unless the file changed while it was read.
    void rememberWholeRead() {
        recording_ = false;
        auto points = gzip_->takeResumePoints();
        if (FileIdentity::of(file_) != identity_ || fingerprintResumePoints(file_, points)) return;
        index_ = std::make_shared<GzipIndex>(std::move(points), std::vector<std::pair<std::uint64_t, std::uint64_t>>{},
                                             gzip_->totalOut());
        GzipIndexCache::shared().put(*identity_, index_);
    }

    Result<std::uint64_t> restartNear(std::uint64_t offset) {
        const std::uint64_t here = gzip_->totalOut();
        const GzipResumePoint* point = index_ ? index_->pointAtOrBefore(offset) : nullptr;
        if (here <= offset && (!point || point->out <= here)) return here;
        std::unique_ptr<GzipReader> next;
        if (point) {
            auto gz = GzipReader::openAt(file_, *point);
            if (!gz) {
                // The file's bytes are no longer those the points were noted on.
                if (identity_) GzipIndexCache::shared().drop(*identity_);
                return gz.takeError();
            }
            next = std::move(gz).value();
        } else {
            if (auto err = file_.seek(0)) return *err;
            auto gz = GzipReader::open(file_);
            if (!gz) return gz.takeError();
            next = std::move(gz).value();
        }
        (void)gzip_->close();  // closing what was only read loses nothing
        gzip_ = std::move(next);
        recording_ = false;  // a read that started again is not a read from the start
        return gzip_->totalOut();
    }

    File file_;
    std::unique_ptr<GzipReader> gzip_;
    std::optional<FileIdentity> identity_;
    std::shared_ptr<const GzipIndex> index_;
    bool recording_ = false;
};

class GzipFormat final : public ArchiveFormat {
public:
    Result<std::unique_ptr<EntryWalk>> walk(const LocatedArchive& archive) override {
        auto file = openArchiveFile(archive, kPlainFileOpen);
        if (!file) return file.takeError();
        return GzipWalk::start(std::move(file).value(), archive.diskPath);
    }

    // The entry's name is not compared: it only sets the reply's content type and file name.
    Result<std::unique_ptr<FoundEntry>> findEntry(const LocatedArchive& archive, const std::string&) override {
        auto file = openArchiveFile(archive, kPlainFileOpen);
        if (!file) return file.takeError();
        return GzipFoundEntry::start(std::move(file).value());
    }
};

}  // namespace

ArchiveFormat& gzipFormat() {
    static GzipFormat format;
    return format;
}

}  // namespace cratelens
