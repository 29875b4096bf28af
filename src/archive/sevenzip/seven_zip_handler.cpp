#include "archive/handlers.hpp"
#include "archive/sevenzip/seven_zip_reader.hpp"
#include "common/path.hpp"
#include "common/time.hpp"
#include "delivery/content_type.hpp"
#include "delivery/extraction.hpp"
#include "delivery/preview.hpp"

namespace cratelens {
namespace {

FileInfo fileInfoOf(const SevenZipEntry& entry) {
    FileInfo info;
    info.Name = entry.name;
    info.Path = entry.name;
    info.Size = entry.size;
    info.IsDir = entry.isDir;
    // Stored times are UTC instants and are shown in UTC, whatever the local zone.
    info.ModTime = entry.modTime ? formatUtc(*entry.modTime) : std::string(kUnsetListTime);
    return info;
}

class SevenZipHandler final : public ArchiveHandler {
public:
    Result<FileList> ListFiles(const std::string& diskFilePath) override {
        auto reader = open7zReaderWithFallback(diskFilePath);
        if (!reader) return reader.takeError();
        std::vector<FileInfo> files;
        for (;;) {
            auto entry = reader->next();
            if (!entry) return entry.takeError();
            if (!*entry) break;
            files.push_back(fileInfoOf(**entry));
        }
        reader->close();
        if (files.empty()) return FileList{};
        return FileList{std::move(files)};
    }

    Status ExtractFile(const std::string& diskArchivePath, const std::string& filePath, http::Context& c,
                       const std::string& action, bool overwrite) override {
        auto reader = open7zReaderWithFallback(diskArchivePath);
        if (!reader) return reader.takeError();

        // The first entry whose name matches byte for byte, in header order.
        std::optional<SevenZipEntry> target;
        for (;;) {
            auto entry = reader->next();
            if (!entry) return entry.takeError();
            if (!*entry) return entryNotFoundError();
            if ((*entry)->name == filePath) {
                target = std::move(**entry);
                break;
            }
        }

        Status result;
        {
            auto stream = reader->openEntry(*target);
            if (action == "extract") {
                std::string outputPath = joinPath(dirName(diskArchivePath), baseName(filePath));
                result = writeExtractedFile(*stream, outputPath, c, overwrite);
            } else if (isTextFile(filePath)) {
                result = previewFile(*stream, filePath, c);
            } else {
                result = previewFileWithRange(*stream, filePath, c);
            }
            // The entry's stream closes first, then the reader; nothing after
            // the entry is decoded. Closing read-only handles cannot lose data,
            // and the reply may already be complete, so their errors are not news.
            stream->close();
        }
        reader->close();
        return result;
    }
};

}  // namespace

ArchiveHandler& sevenZipHandler() {
    static SevenZipHandler handler;
    return handler;
}

}  // namespace cratelens
