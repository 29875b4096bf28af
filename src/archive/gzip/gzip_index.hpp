#pragma once
// What a full read of a gzip file leaves behind so that a later read can start
// near where it is needed: resume points and, for a tar.gz, where each entry's
// headers begin; for a plain .gz read to its end, the decompressed size. Indexes live in memory only, in a cache keyed by the file's
// identity, so a file that changed is never read through an old index.
#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/gzip/gzip_reader.hpp"
#include "archive/names/code_page.hpp"

namespace cratelens {

// Which file, and which version of it: a rewrite changes the modification or
// status-change time (status change cannot be set back by the writer).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeSec = 0, mtimeNsec = 0;
    std::int64_t ctimeSec = 0, ctimeNsec = 0;

    static FileIdentity of(const struct stat& st);
    // The open file's; nullopt when it cannot be asked.
    static std::optional<FileIdentity> of(const File& file);
    bool operator==(const FileIdentity&) const = default;
};

// What the index cache keeps of one file: a gzip index, or the block or frame
// starts of a tar packed whole with xz or Zstandard.
class CachedIndex {
public:
    virtual ~CachedIndex() = default;
    virtual size_t memoryBytes() const = 0;
};

// Where each tar entry's headers begin in the decompressed data, found by name.
class TarHeaderOffsets {
public:
    // (nameHash(name), header offset) pairs, in any order.
    explicit TarHeaderOffsets(std::vector<std::pair<std::uint64_t, std::uint64_t>> entries);
    static std::uint64_t nameHash(std::string_view name);
    // The header offsets of the entries that may bear this name, in archive
    // order (names are kept as hashes, so each candidate must be checked).
    std::vector<std::uint64_t> candidates(std::string_view name) const;
    // The first entry whose headers begin at or after `out`, as (name hash,
    // header offset); nullopt when none does.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> firstFrom(std::uint64_t out) const;
    // Where the last entry's headers begin (0 without entries).
    std::uint64_t last() const;
    // The CRC-32 of each entry's data, as (header offset, CRC) pairs in any
    // order; and that of the entry whose headers begin at `headerOffset`.
    void setDataCrcs(std::vector<std::pair<std::uint64_t, std::uint32_t>> crcs);
    std::optional<std::uint32_t> dataCrc(std::uint64_t headerOffset) const;
    size_t memoryBytes() const;

private:
    struct Entry {
        std::uint64_t nameHash;
        std::uint64_t headerOffset;
        auto operator<=>(const Entry&) const = default;
    };
    std::vector<Entry> entries_;  // sorted by hash, then offset
    std::vector<std::pair<std::uint64_t, std::uint32_t>> crcs_;  // sorted by offset
};

class GzipIndex final : public CachedIndex {
public:
    // Tar entries as (nameHash(name), header offset) pairs; the decompressed
    // size when a read reached the end of the data.
    GzipIndex(std::vector<GzipResumePoint> points, std::vector<std::pair<std::uint64_t, std::uint64_t>> entries,
              std::optional<std::uint64_t> decodedSize = std::nullopt);
    GzipIndex(std::vector<GzipResumePoint> points, TarHeaderOffsets entries)
        : points_(std::move(points)), entries_(std::move(entries)) {}
    static std::uint64_t nameHash(std::string_view name) { return TarHeaderOffsets::nameHash(name); }

    const std::vector<GzipResumePoint>& points() const { return points_; }
    const std::optional<std::uint64_t>& decodedSize() const { return decodedSize_; }
    // The last point at or before `out`; null when reading must begin at the start.
    const GzipResumePoint* pointAtOrBefore(std::uint64_t out) const;
    // The header offsets of the tar entries that may bear this name, in archive
    // order (names are kept as hashes, so each candidate must be checked).
    std::vector<std::uint64_t> entryCandidates(std::string_view name) const { return entries_.candidates(name); }
    // The first tar entry whose headers begin at or after `out`, as (name
    // hash, header offset); nullopt when none does.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> firstEntryFrom(std::uint64_t out) const {
        return entries_.firstFrom(out);
    }
    // Where the last tar entry's headers begin (0 without entries).
    std::uint64_t lastEntryOffset() const { return entries_.last(); }
    const TarHeaderOffsets& entries() const { return entries_; }
    size_t memoryBytes() const override;
    // The code page the listing decoded the archive's legacy names with.
    void setNamesCodePage(std::optional<CodePage> page) { namesCodePage_ = page; }
    std::optional<CodePage> namesCodePage() const { return namesCodePage_; }

private:
    std::vector<GzipResumePoint> points_;
    TarHeaderOffsets entries_;
    std::optional<std::uint64_t> decodedSize_;
    std::optional<CodePage> namesCodePage_;
};

// Indexes of files by their identity: the gzip indexes and those of the other
// compressed tars alike.
class GzipIndexCache {
public:
    explicit GzipIndexCache(size_t capacityBytes) : capacity_(capacityBytes) {}
    // The one the handlers share: 64 MiB for all indexes.
    static GzipIndexCache& shared();

    // The index of exactly this version of the file, if one of this kind is kept.
    template <class Index = GzipIndex>
    std::shared_ptr<const Index> find(const FileIdentity& id) {
        return std::dynamic_pointer_cast<const Index>(findAny(id));
    }
    std::shared_ptr<const CachedIndex> findAny(const FileIdentity& id);
    // Keeps it, dropping the least recently used indexes beyond the capacity.
    // An index larger than the whole capacity is not kept.
    void put(const FileIdentity& id, std::shared_ptr<const CachedIndex> index);
    void drop(const FileIdentity& id);
    size_t memoryBytes() const;

private:
    struct Slot {
        FileIdentity id;
        std::shared_ptr<const CachedIndex> index;
        size_t bytes;
    };
    struct FileKey {
        dev_t device;
        ino_t inode;
        bool operator==(const FileKey&) const = default;
    };
    struct FileKeyHash {
        size_t operator()(const FileKey& k) const { return std::hash<std::uint64_t>()(k.inode * 31 + k.device); }
    };
    void eraseLocked(std::list<Slot>::iterator it);

    const size_t capacity_;
    mutable std::mutex mutex_;
    std::list<Slot> lru_;  // most recently used first
    std::unordered_map<FileKey, std::list<Slot>::iterator, FileKeyHash> byFile_;
    size_t used_ = 0;
};

}  // namespace cratelens
