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

class GzipHandler final : public ArchiveHandler {
public:
    Status ExtractFile(const std::string& diskArchivePath, const std::string& filePath, http::Context& c,
                       const std::string& action, bool /*overwrite*/) override {
        if (action == "extract") return Error("GZIP 文件不支持解压操作");
        auto file = openFileWithFallback(diskArchivePath);
        if (!file) return file.takeError();
        auto gz = GzipReader::open(*file);
        if (!gz) return gz.takeError();
        // The entry's name only sets the reply's content type and file name.
        Status result = previewFileWithRange(**gz, filePath, c);
        (*gz)->close();
        file->close();
        return result;
    }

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
        (*gz)->close();
        file->close();
        return FileList(std::vector<FileInfo>{std::move(info)});
    }
};

}  // namespace

ArchiveHandler& gzipHandler() {
    static GzipHandler handler;
    return handler;
}

}  // namespace cratelens
