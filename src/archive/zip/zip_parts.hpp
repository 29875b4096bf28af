#pragma once
// The bytes of a ZIP archive: one file, or a split set as `zip -s` and WinRAR
// write it (x.z01, x.z02, ..., x.zip: the user opens the last part, which
// holds the end of the central directory) read as its parts laid end to end.
// The directory names a part (a "disk") and an offset in it for itself and
// for each entry; offsetOf() turns those into offsets in the whole, where an
// entry's data (or the directory) may run on from one part into the next.
// However long the set, the last part and only the few parts used last are
// held open; a part opened again must be the file found first.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/stream.hpp"

namespace cratelens {

// The name of part `n` (1 is the first) of the set whose last part is `lastName`:
// its last extension replaced by ".z" and two or more digits ("x.zip" -> "x.z01";
// "X.ZIP" -> "X.Z01").
std::string zipPartName(const std::string& lastName, size_t n);

class ZipParts {
public:
    // How a part before the last is opened, given its path (the last part's
    // directory joined with its name).
    using Opener = std::function<Result<File>(const std::string&)>;

    // `last` is the file the user opened: the archive itself, or a set's last part.
    explicit ZipParts(File last, Opener opener = &safeOpenFile);
    ZipParts(ZipParts&&) noexcept;
    ZipParts& operator=(ZipParts&&) noexcept;
    ~ZipParts();

    // Makes this a set of `count` parts: the `count - 1` before the last are
    // looked for beside it (each opened once to learn its size). The error
    // names a part that is missing. A set already found is kept.
    Status findEarlierParts(std::uint64_t count);

    size_t count() const { return parts_.size(); }
    // All parts together.
    std::uint64_t size() const { return size_; }
    // Where `part` (0 is the first) begins in the whole.
    std::uint64_t partStart(size_t part) const { return parts_[part].start; }
    // The offset in the whole of `offset` in `part`; an error for a part the
    // set does not have or an offset past its end.
    Result<std::uint64_t> offsetOf(std::uint64_t part, std::uint64_t offset) const;

    // Reads at an offset of the whole; a read stops at the end of a part.
    Result<size_t> pread(std::span<char> buf, std::uint64_t offset);
    // Exactly buf.size() bytes, across parts as needed.
    Status preadExact(std::span<char> buf, std::uint64_t offset);

    // The file the user opened.
    File& last() { return *last_; }
    // How many parts before the last are open now (at most kKeptOpen).
    size_t keptOpen() const;
    Status close();

    static constexpr size_t kKeptOpen = 4;
    // The disk fields of the end record hold 16 bits.
    static constexpr std::uint64_t kMaxParts = 65535;

private:
    struct Part {
        std::string path;
        std::uint64_t start = 0;
        std::uint64_t size = 0;
        dev_t device = 0;
        ino_t inode = 0;
    };
    struct Open {
        size_t n;
        std::shared_ptr<File> file;
    };
    Result<std::shared_ptr<File>> part(size_t n);
    // The opener's error made one that names the part.
    Result<File> openPart(const std::string& path) const;

    std::shared_ptr<File> last_;
    Opener opener_;
    std::vector<Part> parts_;  // in order, the last one last
    std::uint64_t size_ = 0;
    std::unique_ptr<std::mutex> mutex_;  // guards open_: streams of one archive may read at once
    std::vector<Open> open_;             // earlier parts open now, the one used last at the end
};

// The bytes [pos, end) of the whole as a stream.
class ZipRangeReader final : public Reader {
public:
    ZipRangeReader(ZipParts& parts, std::uint64_t pos, std::uint64_t end) : parts_(parts), pos_(pos), end_(end) {}
    std::uint64_t left() const { return end_ - pos_; }
    // Reads on from `pos` (at most the range's end).
    void moveTo(std::uint64_t pos) { pos_ = std::min(pos, end_); }
    // Parts that end before the range does are an error.
    Result<size_t> read(std::span<char> buf) override;

private:
    ZipParts& parts_;
    std::uint64_t pos_;
    std::uint64_t end_;
};

}  // namespace cratelens
