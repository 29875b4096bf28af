/*
 * Presents one file or a split set as a single run of bytes. The object starts with the last part
 * alone; findEarlierParts then locates the others and gives each a start offset, after which
 * offsetOf and pread translate between part and whole. Reads find their part by its start and get
 * its file from a small list ordered by use, which a mutex guards. ZipRangeReader streams a
 * bounded stretch on top of this.
 */
#include "archive/zip/zip_parts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>

#include "common/byte_cursor.hpp"
#include "common/path.hpp"

namespace cratelens {

namespace {

// What the first part of a set begins with: the split marker, or (from some
// writers) straight the first entry's local header.
constexpr std::uint32_t kSplitMarker = 0x08074b50;
constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;

}  // namespace

// The case of the letter follows the first character of the old extension, and a name without a
// dot simply gains one: "x" gives "x.z01". Two digits are a minimum, so part 100 of "x.zip" is
// "x.z100".
std::string zipPartName(const std::string& lastName, size_t n) {
    const size_t dot = lastName.rfind('.');
    const std::string stem = dot == std::string::npos ? lastName : lastName.substr(0, dot);
    const bool upper = dot != std::string::npos && dot + 1 < lastName.size() && lastName[dot + 1] >= 'A' &&
                       lastName[dot + 1] <= 'Z';
    return fmt::format("{}.{}{:02}", stem, upper ? 'Z' : 'z', n);
}

ZipParts::ZipParts(File last, Opener opener)
    : last_(std::make_shared<File>(std::move(last))), opener_(std::move(opener)),
      mutex_(std::make_unique<std::mutex>()) {
    // A failed stat is not reported here and leaves the size at 0. Reads of a lone file go
    // straight to it without consulting that size.
    auto st = last_->stat();
    Part p;
    p.path = last_->path();
    if (st) {
        p.size = static_cast<std::uint64_t>(st->st_size);
        p.device = st->st_dev;
        p.inode = st->st_ino;
    }
    size_ = p.size;
    parts_.push_back(std::move(p));
}

// The mutex sits behind a pointer because a std::mutex cannot be moved; that lets these be
// defaulted.
ZipParts::ZipParts(ZipParts&&) noexcept = default;
ZipParts& ZipParts::operator=(ZipParts&&) noexcept = default;
ZipParts::~ZipParts() = default;

Status ZipParts::findEarlierParts(std::uint64_t count) {
    if (count == parts_.size()) return Ok;
    // Only a lone last part can grow into a set; once a set is found, a different count is an
    // error.
    if (parts_.size() != 1 || count == 0 || count > kMaxParts)
        return Error(fmt::format("zip: the split archive's end record names {} parts", count));
    const std::string lastPath = parts_.back().path;
    const std::string lastName = baseName(lastPath);
    // Parts are gathered aside and replace parts_ only after each has passed its checks, so a
    // failure leaves the object as it was.
    std::vector<Part> found;
    std::uint64_t start = 0;
    for (size_t n = 1; n < count; ++n) {
        const std::string name = zipPartName(lastName, n);
        Part p;
        p.path = joinPath(dirName(lastPath), name);
        auto file = openPart(p.path);
        if (!file) return file.takeError();
        auto st = file->stat();
        if (!st) return st.takeError();
        if (!S_ISREG(st->st_mode)) return Error("zip: part " + name + " of the split archive is not a regular file");
        if (n == 1) {
            char sig[4];
            std::uint32_t v = 0;
            // preadExact gives an error as a true value, so `v` is set only on success. A first
            // part shorter than 4 bytes leaves it 0, which matches neither signature.
            if (!file->preadExact(sig, 0)) v = ByteCursor(std::span<const char>(sig)).u32();
            if (v != kSplitMarker && v != kLocalHeaderSig)
                return Error("zip: " + name + " does not begin a split archive");
        }
        p.start = start;
        p.size = static_cast<std::uint64_t>(st->st_size);
        // Device, inode and size identify the file, so that part() can tell on reopening whether
        // it is still the same one.
        p.device = st->st_dev;
        p.inode = st->st_ino;
        start += p.size;
        found.push_back(std::move(p));
    }
    Part last = std::move(parts_.back());
    // Starts are running sums: parts of 100, 100 and 40 bytes start at 0, 100 and 200, and the
    // whole is 240 bytes.
    last.start = start;
    found.push_back(std::move(last));
    parts_ = std::move(found);
    size_ = start + parts_.back().size;
    return Ok;
}

Result<File> ZipParts::openPart(const std::string& path) const {
    auto file = opener_(path);
    if (file) return file;
    const std::string name = baseName(path);
    if (file.error().isNotFound()) return Error("zip: missing part " + name + " of the split archive");
    return Error("zip: cannot open part " + name + " of the split archive: " + file.error().message());
}

// `part` counts from 0, while the error text counts from 1. An offset equal to the part's size is
// allowed and falls where the next part starts.
Result<std::uint64_t> ZipParts::offsetOf(std::uint64_t part, std::uint64_t offset) const {
    if (part >= parts_.size())
        return Error(fmt::format("zip: the directory names part {} of a set of {}", part + 1, parts_.size()));
    if (offset > parts_[part].size) return Error("zip: an offset lies past the end of its part");
    return parts_[part].start + offset;
}

Result<std::shared_ptr<File>> ZipParts::part(size_t n) {
    if (n + 1 == parts_.size()) return last_;
    // Held through the opening as well, so two streams wanting the same part cannot both open it
    // and add it twice.
    std::lock_guard lock(*mutex_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->n != n) continue;
        std::rotate(it, it + 1, open_.end());  // used now: the last to be closed
        return open_.back().file;
    }
    const Part& p = parts_[n];
    const std::string name = baseName(p.path);
    auto file = openPart(p.path);
    if (!file) return file.takeError();
    auto st = file->stat();
    if (!st) return st.takeError();
    if (st->st_dev != p.device || st->st_ino != p.inode || static_cast<std::uint64_t>(st->st_size) != p.size)
        return Error("zip: part " + name + " of the split archive changed while it was read");
    // A stream that still holds a part closed here keeps it open until it lets go.
    if (open_.size() >= kKeptOpen) open_.erase(open_.begin());
    // New files go to the end and the front one is dropped when the list is full, so the part
    // unused for longest goes first.
    open_.push_back({n, std::make_shared<File>(std::move(file).value())});
    return open_.back().file;
}

Result<size_t> ZipParts::pread(std::span<char> buf, std::uint64_t offset) {
    if (parts_.size() == 1) return last_->pread(buf, offset);
    if (buf.empty() || offset >= size_) return size_t{0};
    // The last part that begins at or before `offset`.
    auto it = std::upper_bound(parts_.begin(), parts_.end(), offset,
                               [](std::uint64_t at, const Part& p) { return at < p.start; });
    // upper_bound gives the first part starting after `offset`, so the one before it holds the
    // byte. With starts 0, 100 and 200, offset 100 gives index 1. An empty part shares its start
    // with the next and is passed over.
    const size_t n = static_cast<size_t>(it - parts_.begin()) - 1;
    const std::uint64_t within = offset - parts_[n].start;
    auto file = part(n);
    if (!file) return file.takeError();
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), parts_[n].size - within));
    return (*file)->pread(buf.first(want), within);
}

Status ZipParts::preadExact(std::span<char> buf, std::uint64_t offset) {
    if (parts_.size() == 1) return last_->preadExact(buf, offset);
    // Since pread stops at a part's end, a range crossing parts takes several turns: 20 bytes at
    // offset 90, with the first part 100 long, come as 10 and 10.
    size_t got = 0;
    while (got < buf.size()) {
        auto n = pread(buf.subspan(got), offset + got);
        if (!n) return n.takeError();
        if (*n == 0) return Error(fmt::format("read {}: unexpected end of the split archive", baseName(last_->path())));
        got += *n;
    }
    return Ok;
}

size_t ZipParts::keptOpen() const {
    std::lock_guard lock(*mutex_);
    return open_.size();
}

Status ZipParts::close() {
    {
        std::lock_guard lock(*mutex_);
        // Drops only this object's hold on the earlier parts; a shared_ptr handed out by part()
        // keeps its file until released.
        open_.clear();
    }
    return last_->close();
}

Result<size_t> ZipRangeReader::read(std::span<char> buf) {
    // The minimum is taken in 64 bits before narrowing, so a range larger than size_t cannot be
    // cut short wrongly. A result of 0 is the normal end of the range, whereas 0 from pread below
    // means the archive ended first.
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), end_ - pos_));
    if (want == 0) return size_t{0};
    auto n = parts_.pread(buf.first(want), pos_);
    if (!n) return n.takeError();
    if (*n == 0) return Error(fmt::format("read {}: unexpected end of file", parts_.last().path()));
    pos_ += *n;
    return *n;
}

}  // namespace cratelens
