#pragma once
// Where an archive lies, and the one way it is opened. Every archive is resolved
// beneath the archives root: a symbolic link that leaves the root reads as "not
// found". In development an archive is also looked for by its bare file name in
// the working directory, confined to that directory.
#include <functional>
#include <string>

#include "archive/archive_password.hpp"
#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/run_mode.hpp"

namespace cratelens {

// An archive located once: the root it is confined to, its path relative to
// that root, and the joined path that messages show.
struct LocatedArchive {
    std::string root;
    std::string relative;
    std::string diskPath;
    // What the request gave to open an encrypted archive; not given by default.
    ArchivePassword password;

    // `relative` as a request names it, joined to `root` with lexical cleaning.
    static LocatedArchive under(const std::string& root, const std::string& relative);
    // A path already joined to the archives root (or, from tests and tools, any
    // path, confined to its own directory).
    static LocatedArchive atDiskPath(const std::string& diskPath);

    RootedPath rooted() const;
    // Another file of the same folder (a later volume of a set), located the same way.
    LocatedArchive sibling(const std::string& fileName) const;
};

// How a format's archive file is opened.
struct OpenRule {
    // A final symbolic link and anything but a regular file are refused
    // ("符号链接不允许: %s", "不是普通文件: %s"); otherwise a final link is
    // followed while it stays beneath the root.
    bool plainFileOnly = true;
    // In development, the second look follows any failure of opening the file
    // and starting its reader, not only a "not found".
    bool retryAfterAnyError = false;
};

// gzip, tar.gz and RAR: the guarded open; a missing archive is looked for by its
// bare name, then by that name's absolute path.
inline constexpr OpenRule kPlainFileOpen{true, false};
// ZIP: links followed; a missing archive is looked for by its bare name.
inline constexpr OpenRule kLinkFollowingOpen{false, false};
// 7z: links followed; after any failure the bare name is tried.
inline constexpr OpenRule kLinkFollowingRetryingOpen{false, true};

// The first look: beneath the root, by the rule's kind of open.
Result<File> openLocatedFile(const LocatedArchive& archive, const OpenRule& rule);
// The development fallback's looks after the first, in order (the last one's
// failure is the one reported).
Result<File> openInWorkingDirectory(const LocatedArchive& archive, const OpenRule& rule, size_t attempt);
size_t workingDirectoryAttempts(const OpenRule& rule);

// Opens the archive file by `rule` and starts `start` (a reader) on it,
// applying the development fallback.
template <class T>
Result<T> openArchive(const LocatedArchive& archive, const OpenRule& rule,
                      const std::function<Result<T>(File)>& start) {
    auto started = [&](Result<File> file) -> Result<T> {
        if (!file) return file.takeError();
        return start(std::move(file).value());
    };
    auto first = started(openLocatedFile(archive, rule));
    if (first || !IsDev || (!rule.retryAfterAnyError && !first.error().isNotFound())) return first;
    // An archive that needs a (better) password was found: no other file is looked for.
    if (first.error().isPasswordRequired() || first.error().isWrongPassword()) return first;
    const size_t attempts = workingDirectoryAttempts(rule);
    for (size_t i = 0;; ++i) {
        auto file = openInWorkingDirectory(archive, rule, i);
        if (file || i + 1 == attempts) return started(std::move(file));
    }
}

// The archive file alone, opened by `rule` with the development fallback.
Result<File> openArchiveFile(const LocatedArchive& archive, const OpenRule& rule);

}  // namespace cratelens
