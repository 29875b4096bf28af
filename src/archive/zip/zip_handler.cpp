#include "archive/formats.hpp"
#include "archive/names/legacy_names.hpp"
#include "archive/names/utf8.hpp"
#include "archive/zip/zip_reader.hpp"
#include "common/time.hpp"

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
    static Result<std::unique_ptr<EntryWalk>> start(ZipParts parts, const ArchivePassword& password) {
        auto walk = std::make_unique<ZipWalk>();
        walk->password_ = password;
        walk->reader_ = std::make_unique<ZipReader>(std::move(parts));
        auto directory = ZipDirectoryWalk::start(walk->reader_->parts());
        if (!directory) return directory.takeError();
        walk->directory_ = std::move(directory).value();
        return std::unique_ptr<EntryWalk>(std::move(walk));
    }
    ~ZipWalk() override {
        limits_.reset();
        directory_.reset();
        (void)reader_->close();  // closing what was only read loses nothing
    }

    Result<std::optional<const WalkEntry*>> next() override {
        auto next = directory_->next();
        if (!next) return next.takeError();
        if (!*next) return std::optional<const WalkEntry*>();
        const ZipEntry& e = ***next;
        describeName(e);
        if (names_)
            if (auto err = names_->apply(current_)) return *err;
        current_.info.Size = static_cast<std::int64_t>(e.uncompressedSize);
        current_.info.IsDir = e.isDir();
        current_.info.Encrypted = e.encrypted() && !current_.info.IsDir;
        if (timesWanted_) current_.info.ModTime = e.modTimeText();
        current_.dataSize = static_cast<std::int64_t>(e.uncompressedSize);
        current_.modTimeSeconds = zipModTimeSeconds(e);
        describeUnixKind(e);
        entry_ = e;
        index_ = given_++;
        return std::optional<const WalkEntry*>(&current_);
    }
    // Where the entry's data must end is known once the whole directory has
    // been read and checked, as opening a reader does.
    Result<std::unique_ptr<FileReader>> openData() override {
        // A walk that goes on reads the directory a second time for the limits,
        // so that its own place in the directory stays.
        if (continuesAfterData_ && !limits_) {
            auto limits = ZipDirectoryWalk::start(reader_->parts());
            if (!limits) return limits.takeError();
            limits_ = std::move(limits).value();
        }
        auto limit = (limits_ ? limits_ : directory_)->dataLimit(index_);
        if (!limit) return limit.takeError();
        entry_.dataLimit = *limit;
        return reader_->openEntry(entry_, password_);
    }

    // Names stored in a legacy code page are decoded in the archive's.
    void decodeNames(LegacyNameDecoder::RawWalkOpener openRawWalk) {
        names_.emplace(std::move(openRawWalk));
    }

private:
    // A name flagged UTF-8 is taken as it is; otherwise a matching Unicode
    // Path field gives it, even over a plain ASCII name (old archivers wrote
    // "?" for what their code page could not hold); otherwise a name that is
    // not UTF-8 is in the archive's legacy code page.
    void describeName(const ZipEntry& e) {
        current_.storedPath.clear();
        current_.legacyName = false;
        if (!e.utf8Name() && e.unicodePath) {
            current_.info.Path = *e.unicodePath;
            current_.storedPath = e.name;
        } else {
            current_.info.Path = e.name;
            current_.legacyName = !e.utf8Name() && !isUtf8(e.name);
        }
        current_.info.Name = current_.info.Path;
    }

    // The Unix mode that Unix-made archives store in the high half of the
    // external attributes: permissions and whether the entry is a link.
    void describeUnixKind(const ZipEntry& e) {
        const std::uint32_t unixMode = (e.creatorSystem == 3 || e.creatorSystem == 19) ? e.externalAttributes >> 16 : 0;
        current_.storedMode = unixMode & 07777;
        const std::uint32_t type = unixMode & 0170000;
        current_.kind = e.isDir()          ? EntryKind::Directory
                        : type == 0120000 ? EntryKind::Symlink
                        : (type == 0020000 || type == 0060000 || type == 0010000 || type == 0140000)
                            ? EntryKind::Special
                            : EntryKind::File;
    }
    // The MS-DOS fields, read in the local zone as unzip reads them.
    static std::int64_t zipModTimeSeconds(const ZipEntry& e) {
        return localCivilSeconds((e.modDate >> 9) + 1980, (e.modDate >> 5) & 0x0F, e.modDate & 0x1F, e.modTime >> 11,
                                 (e.modTime >> 5) & 0x3F, (e.modTime & 0x1F) * 2);
    }

    std::unique_ptr<ZipReader> reader_;  // made without reading the directory: the walk reads it
    std::unique_ptr<ZipDirectoryWalk> directory_;
    std::unique_ptr<ZipDirectoryWalk> limits_;  // the second reading, for a walk that goes on
    std::optional<LegacyNameDecoder> names_;
    WalkEntry current_;
    ZipEntry entry_;  // the entry given last
    ArchivePassword password_;
    size_t index_ = 0, given_ = 0;
};

class ZipFormat final : public ArchiveFormat {
public:
    bool entriesDecodeIndependently() const override { return true; }
    Result<std::unique_ptr<EntryWalk>> walk(const LocatedArchive& archive) override {
        auto walk = rawWalk(archive);
        if (!walk) return walk;
        static_cast<ZipWalk&>(**walk).decodeNames([archive] { return rawWalk(archive); });
        return walk;
    }

private:
    // The entries with their names as stored. The earlier parts of a split
    // set lie beside the last one and are opened the same way, beneath the
    // archives root (and, in development, from the working directory when the
    // last one was found there).
    static Result<std::unique_ptr<EntryWalk>> rawWalk(const LocatedArchive& archive) {
        return openArchive<std::unique_ptr<EntryWalk>>(archive, kLinkFollowingOpen, [&](File f) {
            ZipParts parts(std::move(f), [archive](const std::string& path) {
                return openArchiveFile(archive.sibling(path), kLinkFollowingOpen);
            });
            return ZipWalk::start(std::move(parts), archive.password);
        });
    }
};

}  // namespace

ArchiveFormat& zipFormat() {
    static ZipFormat format;
    return format;
}

}  // namespace cratelens
