#include "archive/formats.hpp"
#include "archive/sevenzip/seven_zip_reader.hpp"
#include "common/time.hpp"

namespace cratelens {

Result<SevenZipReader> open7zReaderWithFallback(const std::string& diskFilePath) {
    return openArchive<SevenZipReader>(LocatedArchive::atDiskPath(diskFilePath), kLinkFollowingRetryingOpen,
                                       [](File f) { return SevenZipReader::open(std::move(f)); });
}

namespace {

// The entries in header order; an entry's data are decoded only when opened,
// and the reader closes when the walk goes.
class SevenZipWalk final : public EntryWalk {
public:
    explicit SevenZipWalk(SevenZipReader reader) : reader_(std::move(reader)) {}
    ~SevenZipWalk() override { (void)reader_.close(); }  // closing what was only read loses nothing

    Result<std::optional<const WalkEntry*>> next() override {
        auto entry = reader_.next();
        if (!entry) return entry.takeError();
        if (!*entry) return std::optional<const WalkEntry*>();
        entry_ = std::move(**entry);
        current_.info.Name = entry_.name;
        current_.info.Path = entry_.name;
        current_.info.Size = entry_.size;
        current_.info.IsDir = entry_.isDir;
        current_.info.Encrypted = entry_.encrypted;
        // Stored times are UTC instants and are shown in UTC, whatever the local zone.
        if (timesWanted_)
            current_.info.ModTime = entry_.modTime ? formatUtc(*entry_.modTime) : std::string(kUnsetListTime);
        current_.dataSize = entry_.size;
        current_.modTimeSeconds = entry_.modTime;
        // A Unix mode in the upper half when bit 15 says so.
        const std::uint32_t unixMode = (entry_.attributes & 0x8000u) ? entry_.attributes >> 16 : 0;
        current_.storedMode = unixMode & 07777;
        const std::uint32_t type = unixMode & 0170000;
        current_.kind = entry_.isDir      ? EntryKind::Directory
                        : type == 0120000 ? EntryKind::Symlink
                        : (type == 0020000 || type == 0060000 || type == 0010000 || type == 0140000)
                            ? EntryKind::Special
                            : EntryKind::File;
        return std::optional<const WalkEntry*>(&current_);
    }
    Result<std::unique_ptr<FileReader>> openData() override {
        return continuesAfterData_ ? reader_.openEntryInOrder(entry_) : reader_.openEntry(entry_);
    }

private:
    SevenZipReader reader_;
    SevenZipEntry entry_;
    WalkEntry current_;
};

class SevenZipFormat final : public ArchiveFormat {
public:
    Result<std::unique_ptr<EntryWalk>> walk(const LocatedArchive& archive) override {
        auto reader = openArchive<SevenZipReader>(archive, kLinkFollowingRetryingOpen, [&](File f) {
            return SevenZipReader::open(std::move(f), sevenzip::kDefaultMaxEntries, archive.password);
        });
        if (!reader) return reader.takeError();
        return std::unique_ptr<EntryWalk>(std::make_unique<SevenZipWalk>(std::move(reader).value()));
    }
};

}  // namespace

ArchiveFormat& sevenZipFormat() {
    static SevenZipFormat format;
    return format;
}

}  // namespace cratelens
