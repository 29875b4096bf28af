#pragma once
// The contract every archive format meets: its entries walked in archive order,
// each with what a listing shows and a way to open its data. Listing and the
// lookup of one entry are written once over that walk.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/listing.hpp"
#include "archive/located_archive.hpp"
#include "common/error.hpp"
#include "common/stream.hpp"

namespace cratelens {

// What an entry is, for writing it into a folder tree.
enum class EntryKind : std::uint8_t { File, Directory, Symlink, Hardlink, Special };

// One entry as a walk gives it.
struct WalkEntry {
    FileInfo info;
    // Uncompressed bytes when the format knows them before reading the data;
    // -1 otherwise (a tar entry of a kind that carries no data, a .gz file).
    std::int64_t dataSize = -1;
    // The entry's own permission bits, for the formats whose extraction uses them; 0 = none.
    std::uint32_t mode = 0;
    // When the entry was last changed, in seconds since 1970 (UTC); nullopt when
    // the archive does not say.
    std::optional<std::int64_t> modTimeSeconds;
    // Its kind (a directory is also info.IsDir). Devices and FIFOs are Special.
    EntryKind kind = EntryKind::File;
    // A symbolic link's target, or the path of the earlier entry a hard link
    // repeats; empty for a link whose target is its data (ZIP, 7z).
    std::string linkTarget;
    // The Unix permission bits as stored (0 = none), for writing a tree.
    std::uint32_t storedMode = 0;
    // Set by a walk: info.Path and info.Name hold the stored bytes of a name in
    // the archive's legacy code page, which the walk's LegacyNameDecoder turns
    // into UTF-8 (archive/names).
    bool legacyName = false;
    // The path as stored when info.Path is not those bytes (a decoded legacy
    // name, or a ZIP name taken from its Unicode Path field); empty otherwise.
    // The stored bytes select the entry too.
    std::string storedPath;
};

// The entries of one open archive in archive order. Destroying the walk closes
// the archive.
class EntryWalk {
public:
    virtual ~EntryWalk() = default;
    // The next entry; nullopt after the last one. The entry stays valid until
    // the next call.
    virtual Result<std::optional<const WalkEntry*>> next() = 0;
    // The data of the entry that next() gave last. The stream reads through the
    // walk's archive, so it must be closed before the walk goes.
    virtual Result<std::unique_ptr<FileReader>> openData() = 0;

    // A lookup needs no times: the walk may leave ModTime empty then.
    void skipTimes() { timesWanted_ = false; }
    // The caller reads the data of entries and walks on after them (a lookup
    // stops at its entry): a format whose openData() would read ahead keeps
    // its place.
    void continueAfterData() { continuesAfterData_ = true; }
    // The caller reads the data of the entries `wanted` picks (it may pick
    // more than are read), in archive order, walking on after each: a format
    // whose data come from an outside tool plans one pass over them all.
    // Implies continueAfterData().
    virtual void planDataReads(std::function<bool(const WalkEntry&)> wanted) {
        (void)wanted;
        continuesAfterData_ = true;
    }
    // The caller walks to the end: a format may leave behind what lets a later
    // walk start in the middle, as a listing does.
    virtual void leaveIndex() {}

protected:
    bool timesWanted_ = true;
    bool continuesAfterData_ = false;
};

// An entry found in its archive and not yet read, the way archive/zip's File is:
// open() gives its data. Destroying it releases the reader and the archive file,
// so the data stream must be closed first.
class FoundEntry {
public:
    virtual ~FoundEntry() = default;
    virtual Result<std::unique_ptr<FileReader>> open() = 0;

    bool isDir = false;
    // Uncompressed bytes when the format knows them before reading; -1 otherwise.
    std::int64_t size = -1;
    // The entry's own permission bits, for the formats whose extraction uses them; 0 = none.
    std::uint32_t mode = 0;
    // Seconds since 1970 (UTC) of the entry's last change; nullopt when unknown.
    std::optional<std::int64_t> modTimeSeconds;
    // The entry's path as listed when the lookup matched its stored bytes
    // instead (a decoded legacy name); empty when the path asked for is it.
    std::string listedPath;
    // Its data need the archive's password.
    bool encrypted = false;
};

// The entry a walk stands at, holding the walk (and so the archive) open.
class WalkedFoundEntry final : public FoundEntry {
public:
    WalkedFoundEntry(std::unique_ptr<EntryWalk> walk, const WalkEntry& entry);
    Result<std::unique_ptr<FileReader>> open() override { return walk_->openData(); }

private:
    std::unique_ptr<EntryWalk> walk_;
};

// How a listing is bounded.
struct ListingLimits {
    // Past this many entries a listing fails with tooManyEntriesError().
    std::uint64_t maxEntries = 10'000'000;
};

class ArchiveFormat {
public:
    virtual ~ArchiveFormat() = default;

    // Opens the archive and stands before its first entry.
    virtual Result<std::unique_ptr<EntryWalk>> walk(const LocatedArchive& archive) = 0;
    // Whether an entry's data can be decoded without those before it, so that
    // several walks may write different entries at once.
    virtual bool entriesDecodeIndependently() const { return false; }
    // The entries walk() gives, as `parts` walks that each give one stretch of
    // them in archive order, the stretches one after the other, so that they
    // can be decoded at once; none when the format cannot start a walk in the
    // middle of this archive (or knows too little of it yet).
    virtual std::vector<std::unique_ptr<EntryWalk>> walkInParts(const LocatedArchive& archive, unsigned parts) {
        (void)archive;
        (void)parts;
        return {};
    }

    // Every entry in the archive's own order (a format may give its own order);
    // nullopt for an archive without entries. Past `limits.maxEntries` entries
    // the listing fails.
    virtual Result<FileList> listFiles(const LocatedArchive& archive, const ListingLimits& limits = {});

    // Opens the archive and finds the first entry, in archive order, whose path
    // (or stored path) equals `filePath` byte for byte.
    virtual Result<std::unique_ptr<FoundEntry>> findEntry(const LocatedArchive& archive, const std::string& filePath);

protected:
    // The first entry of `walk` whose path equals `filePath`, holding the walk.
    Result<std::unique_ptr<FoundEntry>> findFirst(std::unique_ptr<EntryWalk> walk, const std::string& filePath) const;
    // `entry`, where `walk` stands, found for `filePath` (which it answers to).
    static std::unique_ptr<FoundEntry> foundAt(std::unique_ptr<EntryWalk> walk, const WalkEntry& entry,
                                               const std::string& filePath);
    // The error of a lookup that reached the end without a match.
    virtual Error notFoundError(const std::string& filePath) const;
};

// Whether `entry` answers to `filePath`: its path, or the bytes it is stored as.
bool entryNamed(const WalkEntry& entry, const std::string& filePath);

// The entries of `walk` to its end, in its order.
Result<FileList> collectListing(EntryWalk& walk, const ListingLimits& limits);

// "http: no such file", the not-found error of an entry lookup.
Error entryNotFoundError();

// The error of a listing past its cap on entries.
Error tooManyEntriesError(std::uint64_t cap);

}  // namespace cratelens
