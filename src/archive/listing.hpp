#pragma once
// The records a listing is made of, and the listing itself kept compact: the
// texts of all entries in a few large blocks and one small fixed record per
// entry, so that a listing costs little more than its names.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cratelens {

struct FileInfo {
    std::string Name;     // the name shown; the sort key
    std::string Path;     // the full path inside the archive, as /api/extract expects it
    std::int64_t Size = 0;  // uncompressed bytes; -1 when unknown
    bool IsDir = false;
    std::string ModTime;  // "YYYY-MM-DD hh:mm:ss"
    // Its data need a password (listed as "encrypted": true, on such entries only).
    bool Encrypted = false;
};

// One entry of a listing, its texts borrowed from the listing.
struct ListedEntry {
    std::string_view name;
    std::string_view path;
    std::int64_t size = 0;
    bool isDir = false;
    std::string_view modTime;
    bool encrypted = false;
};

class Listing {
public:
    Listing() = default;
    Listing(const std::vector<FileInfo>& files);  // NOLINT: implicit, a small listing written out
    Listing(Listing&&) noexcept = default;
    Listing& operator=(Listing&&) noexcept = default;

    void add(const FileInfo& info);
    // Directories first, then by name in byte order; entries alike in both keep
    // their archive order.
    void sortDirectoriesFirst();

    size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    ListedEntry entry(size_t i) const;
    FileInfo operator[](size_t i) const;
    // Bytes held, for tests and logs.
    size_t memoryBytes() const;

    class iterator {
    public:
        iterator(const Listing* l, size_t i) : l_(l), i_(i) {}
        FileInfo operator*() const { return (*l_)[i_]; }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(const iterator& o) const { return i_ != o.i_; }
        bool operator==(const iterator& o) const { return i_ == o.i_; }

    private:
        const Listing* l_;
        size_t i_;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

private:
    // The texts of one entry lie together: name, path (unless it is the name), time.
    struct Record {
        const char* text = nullptr;
        std::int64_t size = 0;
        std::uint32_t nameLen = 0;
        std::uint32_t pathLen = 0;  // 0 with pathIsName
        std::uint32_t order = 0;    // position in archive order, the last sort key
        std::uint8_t timeLen = 0;
        bool isDir = false;
        bool pathIsName = false;
        bool encrypted = false;
    };
    char* place(size_t n);

    std::vector<std::unique_ptr<char[]>> blocks_;
    char* current_ = nullptr;  // the free part of the block being filled
    size_t left_ = 0;
    size_t blockBytes_ = 0;
    std::vector<Record> records_;
};

// nullopt is an archive without entries (listed as "files": null).
using FileList = std::optional<Listing>;

}  // namespace cratelens
