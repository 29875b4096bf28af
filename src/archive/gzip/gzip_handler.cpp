#include "archive/gzip/gzip_reader.hpp"
#include "archive/handlers.hpp"
#include "archive/openers.hpp"
#include "common/path.hpp"
#include "common/time.hpp"
#include "delivery/preview.hpp"

// A .gz file holds one compressed file: it lists as one entry of unknown size
// and can be previewed but not extracted.
namespace cratelens {
namespace {

// The file's one entry: the decompressed data, whatever name was asked for.
class GzipFoundEntry final : public FoundEntry {
public:
    // The gzip reader reads the file in place, so the file is opened here first.
    static Result<std::unique_ptr<FoundEntry>> start(File file) {
        auto found = std::make_unique<GzipFoundEntry>();
        found->file_ = std::move(file);
        auto gz = GzipReader::open(found->file_);
        if (!gz) return gz.takeError();
        found->gzip_ = std::move(gz).value();
        return std::unique_ptr<FoundEntry>(std::move(found));
    }
    ~GzipFoundEntry() override {
        // Closing what was only read loses nothing.
        if (gzip_) (void)gzip_->close();
        gzip_.reset();
        (void)file_.close();
    }
    Result<std::unique_ptr<FileReader>> open() override { return std::unique_ptr<FileReader>(std::make_unique<Data>(*gzip_)); }

private:
    struct Data final : FileReader {
        explicit Data(GzipReader& gzip) : gzip(gzip) {}
        Result<size_t> read(std::span<char> buf) override { return gzip.read(buf); }
        Status close() override { return gzip.close(); }
        GzipReader& gzip;
    };
    File file_;
    std::unique_ptr<GzipReader> gzip_;
};

const DeliveryPolicy kGzipPolicy = [] {
    DeliveryPolicy p;
    p.extractRefused = "GZIP 文件不支持解压操作";
    p.textPreview = false;
    return p;
}();

class GzipHandler final : public ArchiveHandler {
public:
    Result<FileList> ListFiles(const std::string& diskFilePath) override {
        auto file = openFileWithFallback(diskFilePath);
        if (!file) return file.takeError();
        auto gz = GzipReader::open(*file);
        if (!gz) return gz.takeError();
        FileInfo info;
        info.Name = (*gz)->name().empty() ? baseName(diskFilePath) : (*gz)->name();
        info.Path = info.Name;
        info.Size = -1;  // the header carries no size, and nothing is decompressed to count it
        info.IsDir = false;
        info.ModTime = (*gz)->modTime() == 0 ? std::string(kUnsetListTime) : formatLocal((*gz)->modTime());
        // Closing what was only read loses nothing.
        (void)(*gz)->close();
        (void)file->close();
        return FileList(std::vector<FileInfo>{std::move(info)});
    }

protected:
    const DeliveryPolicy& policy() const override { return kGzipPolicy; }

    // The entry's name is not compared: it only sets the reply's content type and file name.
    Result<std::unique_ptr<FoundEntry>> findEntry(const std::string& diskArchivePath,
                                                  const std::string& /*filePath*/) override {
        auto file = openFileWithFallback(diskArchivePath);
        if (!file) return file.takeError();
        return GzipFoundEntry::start(std::move(file).value());
    }
};

}  // namespace

ArchiveHandler& gzipHandler() {
    static GzipHandler handler;
    return handler;
}

}  // namespace cratelens
