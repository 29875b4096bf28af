/*
 * Builds the listing and the lookup of one entry on a format's walk. Both open a walk and pull
 * entries until an empty result marks the end, passing on an error as soon as one comes. A listing
 * gathers the info of each entry, while a lookup stops at the first match and hands the open walk
 * to the found entry, which later reads its data through it.
 */
#include "archive/archive_format.hpp"

#include <fmt/format.h>

namespace cratelens {

WalkedFoundEntry::WalkedFoundEntry(std::unique_ptr<EntryWalk> walk, const WalkEntry& entry) : walk_(std::move(walk)) {
    isDir = entry.info.IsDir;
    size = entry.dataSize;
    mode = entry.mode;
    modTimeSeconds = entry.modTimeSeconds;
    encrypted = entry.info.Encrypted;
}

bool entryNamed(const WalkEntry& entry, const std::string& filePath) {
    // An empty storedPath means that none was kept, so it must not match an empty filePath.
    return entry.info.Path == filePath || (!entry.storedPath.empty() && entry.storedPath == filePath);
}

Result<FileList> collectListing(EntryWalk& walk, const ListingLimits& limits) {
    Listing listing;
    for (;;) {
        auto next = walk.next();
        if (!next) return next.takeError();
        if (!*next) break;
        // Tested before adding: with a cap of 3, three entries are listed and a fourth fails the
        // whole listing rather than cutting it short.
        if (listing.size() >= limits.maxEntries) return tooManyEntriesError(limits.maxEntries);
        listing.add((**next)->info);
    }
    if (listing.empty()) return FileList();
    return FileList(std::move(listing));
}

Result<FileList> ArchiveFormat::listFiles(const LocatedArchive& archive, const ListingLimits& limits) {
    auto opened = walk(archive);
    if (!opened) return opened.takeError();
    return collectListing(**opened, limits);
}

Result<std::unique_ptr<FoundEntry>> ArchiveFormat::findEntry(const LocatedArchive& archive,
                                                            const std::string& filePath) {
    auto opened = walk(archive);
    if (!opened) return opened.takeError();
    return findFirst(std::move(opened).value(), filePath);
}

Result<std::unique_ptr<FoundEntry>> ArchiveFormat::findFirst(std::unique_ptr<EntryWalk> walk,
                                                            const std::string& filePath) const {
    walk->skipTimes();
    for (;;) {
        auto next = walk->next();
        if (!next) return next.takeError();
        if (!*next) return notFoundError(filePath);
        const WalkEntry& e = ***next;
        // Moving the pointer leaves the walk object where it is, and next() is not called again,
        // so `e` is still valid while foundAt copies its fields.
        if (entryNamed(e, filePath)) return foundAt(std::move(walk), e, filePath);
    }
}

std::unique_ptr<FoundEntry> ArchiveFormat::foundAt(std::unique_ptr<EntryWalk> walk, const WalkEntry& entry,
                                                   const std::string& filePath) {
    auto found = std::make_unique<WalkedFoundEntry>(std::move(walk), entry);
    if (entry.info.Path != filePath) found->listedPath = entry.info.Path;
    return found;
}

Error ArchiveFormat::notFoundError(const std::string& /*filePath*/) const { return entryNotFoundError(); }

Error entryNotFoundError() {
    Error e("http: no such file");
    return e;
}

Error tooManyEntriesError(std::uint64_t cap) {
    return Error(fmt::format("压缩包条目过多: 超过 {} 个 (too many entries: more than {})", cap, cap));
}

}  // namespace cratelens
