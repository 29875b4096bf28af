// The RAR format: entries from our own header reader, in archive order. Its
// failures are worded in Chinese, each ending in the cause's text; the listing
// names an entry by its last element.
#include <optional>

#include "archive/formats.hpp"
#include "archive/names/legacy_names.hpp"
#include "archive/rar/rar_reader.hpp"
#include "archive/rar/rar_volumes.hpp"
#include "common/time.hpp"

namespace cratelens {

namespace {

Error wrapped(std::string_view label, const Error& cause) {
    return Error(std::string(label) + cause.message()).keepPasswordProblemOf(cause);
}

// The last element of an entry name, a trailing "/" removed first.
std::string lastElement(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    auto slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// "\" between elements becomes "/". A legacy name's bytes are decoded first:
// in CP932, GBK and Big5 the second byte of a character may be "\".
std::string withSlashes(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

// An archive opened (with the volumes after it, for a set) and a reader set up
// on it. The reader borrows the volumes, so both live here; the data of the
// entry given last are read from where the walk stands.
class RarWalk final : public EntryWalk {
public:
    static Result<std::unique_ptr<EntryWalk>> open(const LocatedArchive& archive) {
        auto file = openArchiveFile(archive, kPlainFileOpen);
        if (!file) return wrapped("无法打开 RAR 文件: ", file.error());
        auto walk = std::make_unique<RarWalk>();
        // The volumes after the one opened lie beside it and are opened the same
        // way, beneath the archives root (and, in development, from the working
        // directory when the first one was found there).
        walk->volumes_.emplace(std::move(file).value(), [archive](const std::string& path) {
            return openArchiveFile(archive.sibling(path), kPlainFileOpen);
        });
        auto reader = openRarReader(*walk->volumes_);
        if (!reader) return wrapped("无法创建 RAR 解压器: ", reader.error());
        walk->reader_ = std::move(reader).value();
        return std::unique_ptr<EntryWalk>(std::move(walk));
    }
    ~RarWalk() override {
        reader_.reset();
        volumes_.reset();
    }

    Result<std::optional<const WalkEntry*>> next() override {
        auto next = reader_->next();
        if (!next) return wrapped("读取 RAR 条目失败: ", next.error());
        if (!*next) return std::optional<const WalkEntry*>();
        if (auto err = describe(current_, std::move(**next))) return *err;
        return std::optional<const WalkEntry*>(&current_);
    }
    void planDataReads(std::function<bool(const WalkEntry&)> wanted) override {
        EntryWalk::planDataReads(wanted);
        reader_->planDataReads([this, wanted = std::move(wanted)](const RarEntry& e) {
            WalkEntry entry;
            return !describe(entry, RarEntry(e)) && wanted(entry);
        });
    }
    // Names stored in a legacy code page are decoded in the archive's.
    void decodeNames(LegacyNameDecoder::RawWalkOpener openRawWalk) { names_.emplace(std::move(openRawWalk)); }
    // The walk has found the entry; its data are read from there rather than by
    // reading the archive a second time.
    Result<std::unique_ptr<FileReader>> openData() override { return reader_->openData(); }

private:
    // The walk's view of an entry the reader gave.
    Status describe(WalkEntry& to, RarEntry&& e) {
        FileInfo& info = to.info;
        info.Name = lastElement(e.name);
        info.Path = std::move(e.name);
        to.legacyName = e.legacyName;
        to.storedPath.clear();
        if (names_)
            if (auto err = names_->apply(to)) return err;
        if (e.legacyName && names_) {
            info.Path = withSlashes(std::move(info.Path));
            info.Name = lastElement(info.Path);
            to.storedPath = withSlashes(std::move(to.storedPath));
        }
        info.Size = e.isDir ? 0 : e.size;
        info.IsDir = e.isDir;
        info.Encrypted = e.encrypted && !e.isDir;
        info.ModTime = std::move(e.modTime);
        to.dataSize = info.Size;
        to.mode = e.mode;
        to.storedMode = e.mode;
        to.modTimeSeconds = parseLocalListTime(info.ModTime);
        to.kind = e.isDir ? EntryKind::Directory : EntryKind::File;
        return Ok;
    }

    std::optional<RarVolumeSet> volumes_;
    std::unique_ptr<RarReader> reader_;
    std::optional<LegacyNameDecoder> names_;
    WalkEntry current_;
};

class RarFormat final : public ArchiveFormat {
public:
    Result<std::unique_ptr<EntryWalk>> walk(const LocatedArchive& archive) override {
        auto walk = RarWalk::open(archive);
        if (walk) static_cast<RarWalk&>(**walk).decodeNames([archive] { return RarWalk::open(archive); });
        return walk;
    }

    // The listing's own order: directories first, then by last element.
    Result<FileList> listFiles(const LocatedArchive& archive, const ListingLimits& limits) override {
        auto listed = ArchiveFormat::listFiles(archive, limits);
        if (listed && *listed) (*listed)->sortDirectoriesFirst();
        return listed;
    }

protected:
    Error notFoundError(const std::string& filePath) const override { return Error("文件未找到: " + filePath); }
};

}  // namespace

ArchiveFormat& rarFormat() {
    static RarFormat format;
    return format;
}

}  // namespace cratelens
