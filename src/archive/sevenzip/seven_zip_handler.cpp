#include "archive/handlers.hpp"
#include "archive/sevenzip/seven_zip_reader.hpp"
#include "common/time.hpp"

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

// The entry the reader stands at; nothing after it is decoded, and the reader
// closes when this goes.
class SevenZipFoundEntry final : public FoundEntry {
public:
    SevenZipFoundEntry(SevenZipReader reader, SevenZipEntry entry) : reader_(std::move(reader)), entry_(std::move(entry)) {
        size = entry_.size;
    }
    ~SevenZipFoundEntry() override { (void)reader_.close(); }  // closing what was only read loses nothing
    Result<std::unique_ptr<FileReader>> open() override { return reader_.openEntry(entry_); }

private:
    SevenZipReader reader_;
    SevenZipEntry entry_;
};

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
        (void)reader->close();  // closing what was only read loses nothing
        if (files.empty()) return FileList{};
        return FileList{std::move(files)};
    }

protected:
    Result<std::unique_ptr<FoundEntry>> findEntry(const std::string& diskArchivePath,
                                                  const std::string& filePath) override {
        auto reader = open7zReaderWithFallback(diskArchivePath);
        if (!reader) return reader.takeError();
        auto found = findFirstNamed([&] { return reader->next(); }, filePath);
        if (!found) return found.takeError();
        if (!*found) return entryNotFoundError();
        return std::unique_ptr<FoundEntry>(
            std::make_unique<SevenZipFoundEntry>(std::move(reader).value(), std::move(**found)));
    }
};

}  // namespace

ArchiveHandler& sevenZipHandler() {
    static SevenZipHandler handler;
    return handler;
}

}  // namespace cratelens
