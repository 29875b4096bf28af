#include "archive/rar/rar_volumes.hpp"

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

RarVolumeSet::RarVolumeSet(File first, Opener opener) : opener_(std::move(opener)) {
    files_.push_back(std::move(first));
}

Result<File*> RarVolumeSet::volume(size_t n, bool newNumbering) {
    if (n < files_.size()) return &files_[n];
    if (n != files_.size()) return Error("volumes are opened in turn");
    const File& previous = files_.back();
    auto name = nextRarVolumeName(baseName(previous.path()), newNumbering);
    if (!name || n >= kMaxVolumes)
        return Error("the volume after " + baseName(previous.path()) + " has no name that can be known");
    const std::string path = joinPath(dirName(previous.path()), *name);
    auto file = opener_(path);
    if (!file) return Error("missing volume " + *name + ": " + file.error().message());
    files_.push_back(std::move(file).value());
    return &files_.back();
}

}  // namespace cratelens
