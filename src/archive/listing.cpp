/*
 * Packs each entry's texts into large heap blocks and keeps a small record that points into them.
 * Adding copies the texts and appends a record; sorting reorders records only, so no text moves.
 * Reads build views or owned copies from a record, and the views last only as long as the
 * listing's blocks.
 */
#include "archive/listing.hpp"

#include <algorithm>
#include <cstring>

namespace cratelens {

namespace {

// Texts go into blocks of this size; a larger entry gets a block of its own.
constexpr size_t kBlockBytes = 1 << 20;

}  // namespace

Listing::Listing(const std::vector<FileInfo>& files) {
    records_.reserve(files.size());
    for (const auto& f : files) add(f);
}

char* Listing::place(size_t n) {
    // Above a quarter block (262144 bytes), a text run gets its own exact block and the one being
    // filled stays current. So a block given up below wastes less than a quarter.
    if (n > kBlockBytes / 4) {
        blocks_.push_back(std::make_unique<char[]>(n));
        blockBytes_ += n;
        return blocks_.back().get();
    }
    if (left_ < n) {
        blocks_.push_back(std::make_unique<char[]>(kBlockBytes));
        blockBytes_ += kBlockBytes;
        current_ = blocks_.back().get();
        left_ = kBlockBytes;
    }
    char* at = current_;
    current_ += n;
    left_ -= n;
    return at;
}

void Listing::add(const FileInfo& info) {
    Record r;
    r.pathIsName = info.Path == info.Name;
    r.nameLen = static_cast<std::uint32_t>(info.Name.size());
    r.pathLen = r.pathIsName ? 0 : static_cast<std::uint32_t>(info.Path.size());
    // The length field is one byte, so a longer time text is cut to 255 bytes.
    r.timeLen = static_cast<std::uint8_t>(std::min<size_t>(info.ModTime.size(), 255));
    r.size = info.Size;
    r.isDir = info.IsDir;
    r.encrypted = info.Encrypted;
    r.order = static_cast<std::uint32_t>(records_.size());
    char* at = place(size_t{r.nameLen} + r.pathLen + r.timeLen);
    r.text = at;
    if (r.nameLen) std::memcpy(at, info.Name.data(), r.nameLen);
    if (r.pathLen) std::memcpy(at + r.nameLen, info.Path.data(), r.pathLen);
    if (r.timeLen) std::memcpy(at + r.nameLen + r.pathLen, info.ModTime.data(), r.timeLen);
    records_.push_back(r);
}

void Listing::sortDirectoriesFirst() {
    std::sort(records_.begin(), records_.end(), [](const Record& a, const Record& b) {
        if (a.isDir != b.isDir) return a.isDir;
        const int c = std::string_view(a.text, a.nameLen).compare(std::string_view(b.text, b.nameLen));
        if (c != 0) return c < 0;
        // std::sort is not stable; the archive position settles ties, as between two entries named
        // "a.txt".
        return a.order < b.order;
    });
}

// The index is not checked; i must be below size().
ListedEntry Listing::entry(size_t i) const {
    const Record& r = records_[i];
    ListedEntry e;
    e.name = std::string_view(r.text, r.nameLen);
    e.path = r.pathIsName ? e.name : std::string_view(r.text + r.nameLen, r.pathLen);
    e.size = r.size;
    e.isDir = r.isDir;
    e.encrypted = r.encrypted;
    e.modTime = std::string_view(r.text + r.nameLen + r.pathLen, r.timeLen);
    return e;
}

FileInfo Listing::operator[](size_t i) const {
    const ListedEntry e = entry(i);
    return FileInfo{std::string(e.name), std::string(e.path), e.size, e.isDir, std::string(e.modTime), e.encrypted};
}

// Counts whole blocks and reserved records, including their unused room.
size_t Listing::memoryBytes() const { return blockBytes_ + records_.capacity() * sizeof(Record); }

}  // namespace cratelens
