#include "archive/handlers.hpp"
#include "archive/zip/zip_reader.hpp"
#include "common/path.hpp"
#include "delivery/content_type.hpp"
#include "delivery/extraction.hpp"
#include "delivery/preview.hpp"

namespace cratelens {
namespace {

class ZipHandler final : public ArchiveHandler {
public:
    Status ExtractFile(const std::string& diskArchivePath, const std::string& filePath, http::Context& c,
                       const std::string& action, bool overwrite) override {
        auto reader = openZipReaderWithFallback(diskArchivePath);
        if (!reader) return reader.takeError();
        Status result = deliver(**reader, diskArchivePath, filePath, c, action, overwrite);
        (*reader)->close();
        return result;
    }

    Result<FileList> ListFiles(const std::string& diskFilePath) override {
        auto reader = openZipReaderWithFallback(diskFilePath);
        if (!reader) return reader.takeError();
        FileList list;
        const auto& entries = (*reader)->entries();
        if (!entries.empty()) {
            list.emplace();
            list->reserve(entries.size());
            for (const ZipEntry& e : entries) {
                FileInfo info;
                info.Name = e.name;
                info.Path = e.name;
                info.Size = static_cast<std::int64_t>(e.uncompressedSize);
                info.IsDir = e.isDir();
                info.ModTime = e.modTimeText();
                list->push_back(std::move(info));
            }
        }
        (*reader)->close();
        return list;
    }

private:
    static Status deliver(ZipReader& reader, const std::string& diskArchivePath, const std::string& filePath,
                          http::Context& c, const std::string& action, bool overwrite) {
        // The first entry in stored order whose name matches byte for byte.
        const ZipEntry* target = nullptr;
        for (const ZipEntry& e : reader.entries()) {
            if (e.name == filePath) {
                target = &e;
                break;
            }
        }
        if (target == nullptr) return entryNotFoundError();

        auto stream = reader.openEntry(*target);
        if (!stream) return stream.takeError();
        Status result;
        if (action == "extract") {
            std::string outputPath = joinPath(dirName(diskArchivePath), baseName(filePath));
            result = writeExtractedFile(**stream, outputPath, c, overwrite);
        } else if (isTextFile(filePath)) {
            result = previewFile(**stream, filePath, c);
        } else {
            result = previewFileWithRange(**stream, filePath, c);
        }
        (*stream)->close();
        return result;
    }
};

}  // namespace

ArchiveHandler& zipHandler() {
    static ZipHandler handler;
    return handler;
}

}  // namespace cratelens
