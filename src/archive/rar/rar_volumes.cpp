#include "archive/rar/rar_volumes.hpp"

#include <fcntl.h>

#include <algorithm>

#include "common/ascii.hpp"
#include "common/path.hpp"

namespace cratelens {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Counts the digits in [from, to) up by one; false when they all were 9.
bool countUp(std::string& s, size_t from, size_t to) {
    for (size_t i = to; i-- > from;) {
        if (s[i] != '9') {
            ++s[i];
            return true;
        }
        s[i] = '0';
    }
    return false;
}

}  // namespace

std::optional<std::string> nextRarVolumeName(const std::string& name, bool newNumbering) {
    if (newNumbering) {
        if (!endsWithIgnoreCaseAscii(name, ".rar")) return std::nullopt;
        // The last group of digits before ".rar" that follows something else.
        size_t end = name.size() - 4;
        while (end > 0 && !isDigit(name[end - 1])) --end;
        size_t start = end;
        while (start > 0 && isDigit(name[start - 1])) --start;
        if (start == end || start == 0) return std::nullopt;
        std::string next = name;
        if (!countUp(next, start, end)) return std::nullopt;
        return next;
    }
    if (endsWithIgnoreCaseAscii(name, ".rar")) {
        std::string next = name;
        const bool upper = name[name.size() - 3] == 'R';
        next.replace(next.size() - 3, 3, upper ? "R00" : "r00");
        return next;
    }
    // .r00 ... .r99, then .s00 ... .s99
    if (name.size() < 4 || name[name.size() - 4] != '.' || !isDigit(name[name.size() - 2]) ||
        !isDigit(name.back()))
        return std::nullopt;
    const char letter = name[name.size() - 3];
    if (letter != 'r' && letter != 'R' && letter != 's' && letter != 'S') return std::nullopt;
    std::string next = name;
    if (countUp(next, next.size() - 2, next.size())) return next;
    if (letter == 's' || letter == 'S') return std::nullopt;
    next[next.size() - 3] = letter == 'r' ? 's' : 'S';
    return next;
}

RarVolumeSet::RarVolumeSet(File first, Opener opener)
    : first_(std::make_shared<const File>(std::move(first))), opener_(std::move(opener)) {
    // The first volume stays open, so it is never looked up again.
    found_.push_back({first_->path(), 0, 0});
}

Result<std::shared_ptr<const File>> RarVolumeSet::volume(size_t n, bool newNumbering) {
    if (n == 0) return first_;
    for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->n != n) continue;
        // Used now: moved to the end, the last to be closed.
        std::rotate(it, it + 1, open_.end());
        return open_.back().file;
    }
    Result<File> file = Error("volumes are opened in turn");
    if (n < found_.size()) {
        file = openFound(n);
    } else if (n == found_.size()) {
        const std::string& previous = found_.back().path;
        auto name = nextRarVolumeName(baseName(previous), newNumbering);
        if (!name || n >= kMaxVolumes)
            return Error("the volume after " + baseName(previous) + " has no name that can be known");
        const std::string path = joinPath(dirName(previous), *name);
        file = opener_(path);
        if (!file) return Error("missing volume " + *name + ": " + file.error().message());
        auto st = file->stat();
        if (!st) return st.takeError();
        found_.push_back({path, st->st_dev, st->st_ino});
    }
    if (!file) return file.takeError();
    // A caller that still holds a volume closed here keeps it open until it lets go.
    if (open_.size() >= kKeptOpen) open_.erase(open_.begin());
    open_.push_back({n, std::make_shared<const File>(std::move(file).value())});
    return open_.back().file;
}

Result<File> RarVolumeSet::reopen(size_t n) const {
    if (n >= found_.size()) return Error("no such volume");
    if (n == 0) {
        const int fd = ::fcntl(first_->fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return Error::fromErrno("dup", first_->path(), errno);
        return File(fd, first_->path());
    }
    return openFound(n);
}

Result<File> RarVolumeSet::openFound(size_t n) const {
    const Found& v = found_[n];
    auto file = opener_(v.path);
    if (!file) return Error("missing volume " + baseName(v.path) + ": " + file.error().message());
    auto st = file->stat();
    if (!st) return st.takeError();
    if (st->st_dev != v.device || st->st_ino != v.inode)
        return Error("the volume " + baseName(v.path) + " was replaced while the set was read");
    return file;
}

}  // namespace cratelens
