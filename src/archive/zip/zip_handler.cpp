#include "archive/handlers.hpp"
#include "archive/zip/zip_reader.hpp"

namespace cratelens {
namespace {

// An entry found in the central directory; its data come through the reader,
// which it closes when it goes.
class ZipFoundEntry final : public FoundEntry {
public:
    ZipFoundEntry(std::unique_ptr<ZipReader> reader, const ZipEntry& entry) : reader_(std::move(reader)), entry_(entry) {
        size = static_cast<std::int64_t>(entry.uncompressedSize);
    }
    ~ZipFoundEntry() override { (void)reader_->close(); }  // closing what was only read loses nothing
    Result<std::unique_ptr<FileReader>> open() override { return reader_->openEntry(entry_); }

private:
    std::unique_ptr<ZipReader> reader_;
    const ZipEntry& entry_;
};

class ZipHandler final : public ArchiveHandler {
public:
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
        (void)(*reader)->close();  // closing what was only read loses nothing
        return list;
    }

protected:
    Result<std::unique_ptr<FoundEntry>> findEntry(const std::string& diskArchivePath,
                                                  const std::string& filePath) override {
        auto reader = openZipReaderWithFallback(diskArchivePath);
        if (!reader) return reader.takeError();
        const auto& entries = (*reader)->entries();
        size_t i = 0;
        auto found = findFirstNamed(
            [&]() -> Result<std::optional<const ZipEntry*>> {
                if (i == entries.size()) return std::optional<const ZipEntry*>();
                return std::optional<const ZipEntry*>(&entries[i++]);
            },
            filePath);
        if (!*found) {
            (void)(*reader)->close();  // closing what was only read loses nothing
            return entryNotFoundError();
        }
        return std::unique_ptr<FoundEntry>(std::make_unique<ZipFoundEntry>(std::move(*reader), ***found));
    }
};

}  // namespace

ArchiveHandler& zipHandler() {
    static ZipHandler handler;
    return handler;
}

}  // namespace cratelens
