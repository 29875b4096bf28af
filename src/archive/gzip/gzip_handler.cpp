#include "archive/formats.hpp"
#include "archive/gzip/gzip_reader.hpp"
#include "common/path.hpp"
#include "common/time.hpp"

// A .gz file holds one compressed file: it lists as one entry of unknown size.
namespace cratelens {
namespace {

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

class GzipFormat final : public ArchiveFormat {
public:
    Result<std::unique_ptr<EntryWalk>> walk(const LocatedArchive& archive) override {
        auto file = openArchiveFile(archive, kPlainFileOpen);
        if (!file) return file.takeError();
        return GzipWalk::start(std::move(file).value(), archive.diskPath);
    }

    // The entry's name is not compared: it only sets the reply's content type and file name.
    Result<std::unique_ptr<FoundEntry>> findEntry(const LocatedArchive& archive, const std::string&) override {
        auto opened = walk(archive);
        if (!opened) return opened.takeError();
        (*opened)->skipTimes();
        auto entry = (*opened)->next();
        if (!entry) return entry.takeError();
        const WalkEntry& e = ***entry;
        return std::unique_ptr<FoundEntry>(std::make_unique<WalkedFoundEntry>(std::move(*opened), e));
    }
};

}  // namespace

ArchiveFormat& gzipFormat() {
    static GzipFormat format;
    return format;
}

}  // namespace cratelens
