#include "archive/formats.hpp"
#include "archive/zip/zip_reader.hpp"

namespace cratelens {

Result<std::unique_ptr<ZipReader>> openZipReaderWithFallback(const std::string& diskFilePath) {
    return openArchive<std::unique_ptr<ZipReader>>(LocatedArchive::atDiskPath(diskFilePath), kLinkFollowingOpen,
                                                   [](File f) { return ZipReader::open(std::move(f)); });
}

namespace {

// The central directory's entries in order, read one header at a time; an
// entry's data come through the reader, which the walk closes when it goes.
class ZipWalk final : public EntryWalk {
public:
    static Result<std::unique_ptr<EntryWalk>> start(File file) {
        auto size = file.size();
        if (!size) return size.takeError();
        auto walk = std::make_unique<ZipWalk>();
        walk->reader_ = std::make_unique<ZipReader>(std::move(file), *size);
        auto directory = ZipDirectoryWalk::start(walk->reader_->file(), *size);
        if (!directory) return directory.takeError();
        walk->directory_ = std::move(directory).value();
        return std::unique_ptr<EntryWalk>(std::move(walk));
    }
    ~ZipWalk() override {
        directory_.reset();
        (void)reader_->close();  // closing what was only read loses nothing
    }

    Result<std::optional<const WalkEntry*>> next() override {
        const ZipEntry* found = nullptr;
        if (rest_) {
            // The directory was read to its end by an earlier openData(): go on from what it held.
            if (restAt_ == rest_->size()) return std::optional<const WalkEntry*>();
            found = &(*rest_)[restAt_++];
        } else {
            auto next = directory_->next();
            if (!next) return next.takeError();
            if (!*next) return std::optional<const WalkEntry*>();
            found = **next;
        }
        const ZipEntry& e = *found;
        current_.info.Name = e.name;
        current_.info.Path = e.name;
        current_.info.Size = static_cast<std::int64_t>(e.uncompressedSize);
        current_.info.IsDir = e.isDir();
        if (timesWanted_) current_.info.ModTime = e.modTimeText();
        current_.dataSize = static_cast<std::int64_t>(e.uncompressedSize);
        entry_ = e;
        index_ = given_++;
        return std::optional<const WalkEntry*>(&current_);
    }
    // Where the entry's data must end is known once the whole directory has
    // been read and checked, as opening a reader does.
    Result<std::unique_ptr<FileReader>> openData() override {
        if (!rest_) {
            // The limit needs the whole directory read and checked: the entries
            // after this one are kept for the walk's next steps.
            std::vector<ZipEntry> rest;
            for (;;) {
                auto more = directory_->next();
                if (!more) return more.takeError();
                if (!*more) break;
                rest.push_back(***more);
            }
            rest_ = std::move(rest);
        }
        auto limit = directory_->dataLimit(index_);
        if (!limit) return limit.takeError();
        entry_.dataLimit = *limit;
        return reader_->openEntry(entry_);
    }

private:
    std::unique_ptr<ZipReader> reader_;  // made without reading the directory: the walk reads it
    std::unique_ptr<ZipDirectoryWalk> directory_;
    WalkEntry current_;
    ZipEntry entry_;  // the entry given last
    size_t index_ = 0, given_ = 0;
    std::optional<std::vector<ZipEntry>> rest_;  // after an openData(): the entries not yet given
    size_t restAt_ = 0;
};

class ZipFormat final : public ArchiveFormat {
public:
    Result<std::unique_ptr<EntryWalk>> walk(const LocatedArchive& archive) override {
        return openArchive<std::unique_ptr<EntryWalk>>(archive, kLinkFollowingOpen,
                                                       [](File f) { return ZipWalk::start(std::move(f)); });
    }
};

}  // namespace

ArchiveFormat& zipFormat() {
    static ZipFormat format;
    return format;
}

}  // namespace cratelens
