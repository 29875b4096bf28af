/*
 * Writes a file out of sight and gives it its final name only at commit. create() takes an
 * anonymous file or, where that is unsupported, a named scratch file; the caller writes through
 * file(), may set the mode, then calls commit(), which syncs before it links or renames. scratch_
 * ties the steps together: while it holds a name the destructor unlinks it, and renameScratch()
 * clears it once the file is in place.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <utility>

#include "common/fresh_name.hpp"

namespace cratelens {

namespace {

// An anonymous file is given a name through its /proc/self/fd link (linkat
// with AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH).
bool procFdAvailable() {
    // Tested once; the answer is kept for the life of the process.
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

std::string procFdPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

}  // namespace

Result<File> openFolder(const std::string& path) { return File::open(path, O_PATH | O_DIRECTORY); }

// std::exchange empties the source's scratch_, so its destructor does not unlink the name this
// object now owns.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : place_(std::move(other.place_)),
      file_(std::move(other.file_)),
      anonymous_(other.anonymous_),
      scratch_(std::exchange(other.scratch_, {})) {}

AtomicFile::~AtomicFile() {
    (void)file_.close();  // the file is dropped: how its close went no longer matters
    if (!scratch_.empty()) ::unlinkat(scratchDirFd(), scratch_.c_str(), 0);
}

Result<AtomicFile> AtomicFile::create(AtomicFilePlace place) {
    AtomicFile f(std::move(place));
    bool unsupported = !procFdAvailable();
    if (!unsupported) {
        // An unsupported file system comes back as Ok with the flag set; an error here is a real
        // failure and ends the creation.
        if (auto err = f.openAnonymous(&unsupported)) return *err;
    }
    if (unsupported) {
        if (auto err = f.openScratch()) return *err;
    }
    return f;
}

Status AtomicFile::openAnonymous(bool* unsupported) {
    int fd = ::openat(place_.dir.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, place_.createMode);
    if (fd < 0) {
        const int e = errno;
        // No anonymous files on this file system (EISDIR: a kernel without O_TMPFILE).
        *unsupported = e == EOPNOTSUPP || e == EISDIR;
        if (*unsupported) return Ok;
        return Error::fromErrno("open", place_.errorPath.empty() ? scratchPath(place_.scratchName(0)) : place_.errorPath, e);
    }
    anonymous_ = true;
    // Errors name the scratch file it would be linked under.
    file_ = File(fd, place_.errorPath.empty() ? scratchPath(place_.scratchName(0)) : place_.errorPath);
    return Ok;
}

Status AtomicFile::openScratch() {
    int fd = -1;
    FreshName made;
    if (place_.scratchReused) {
        made.name = announcedScratchName()(0);
        // Without O_EXCL a leftover under the name is opened, and O_TRUNC empties it so that old
        // bytes cannot trail the new content.
        fd = ::openat(scratchDirFd(), made.name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, place_.createMode);
        made.errnum = fd < 0 ? errno : 0;
    } else {
        made = createUnderFreshName(scratchDirFd(), place_.scratchAttempts, announcedScratchName(), O_RDWR | O_NOFOLLOW,
                                    place_.createMode, &fd);
    }
    const std::string path = place_.errorPath.empty() ? scratchPath(made.name) : place_.errorPath;
    if (!made.ok()) return Error::fromErrno("open", path, made.errnum);
    scratch_ = std::move(made.name);
    file_ = File(fd, path);
    return Ok;
}

// Each call announces a name, so call the result only for a name about to be made. It captures
// this and must not outlive the object.
std::function<std::string(unsigned)> AtomicFile::announcedScratchName() const {
    return [this](unsigned n) {
        std::string name = place_.scratchName(n);
        if (place_.beforeScratchName) place_.beforeScratchName(name);
        return name;
    };
}

// Any fstatat failure gives nullopt, not just a missing target. The mask drops the file type:
// 0100644 becomes 0644.
std::optional<mode_t> AtomicFile::targetMode() const {
    struct stat st {};
    if (::fstatat(place_.dir.fd(), place_.name.c_str(), &st, 0) != 0) return std::nullopt;
    return st.st_mode & 07777;
}

Status AtomicFile::setMode(mode_t mode) {
    if (::fchmod(file_.fd(), mode) != 0) return Error::fromErrno("chmod", file_.path(), errno);
    return Ok;
}

Status AtomicFile::commit(bool replace) {
    if (::fsync(file_.fd()) != 0) return Error::fromErrno("sync", file_.path(), errno);
    if (!anonymous_) {
        // A failed close stops before the rename: the target stays as it was and the destructor
        // removes the scratch file.
        if (auto err = file_.close()) return err;
        return renameScratch(replace);
    }
    const std::string self = procFdPath(file_.fd());
    // AT_SYMLINK_FOLLOW links the open file itself rather than the /proc link. linkat never
    // overwrites, so a free name is taken in this one step and a taken one gives EEXIST.
    if (::linkat(AT_FDCWD, self.c_str(), place_.dir.fd(), place_.name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        (void)file_.close();  // synced and in place: the close cannot lose anything
        return Ok;
    }
    if (errno != EEXIST || !replace) return Error::fromErrno("link", file_.path(), errno);
    // An existing name is replaced in one step: the file is linked under a
    // hidden name first, then renamed over it.
    if (auto err = linkHidden()) return err;
    (void)file_.close();  // synced and linked: the close cannot lose anything
    return renameScratch(true);
}

Status AtomicFile::linkHidden() {
    const std::string self = procFdPath(file_.fd());
    auto link = [&](const std::string& name) {
        if (::linkat(AT_FDCWD, self.c_str(), scratchDirFd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        // linkat cannot replace a leftover, so a reused name is unlinked and the link tried once
        // more.
        if (errno == EEXIST && place_.scratchReused && ::unlinkat(scratchDirFd(), name.c_str(), 0) == 0 &&
            ::linkat(AT_FDCWD, self.c_str(), scratchDirFd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        return errno;
    };
    // A reused name gets one attempt, as there is no other name to move on to.
    FreshName made = makeUnderFreshName(place_.scratchReused ? 1 : place_.scratchAttempts, announcedScratchName(), link);
    if (!made.ok()) return Error::fromErrno("link", file_.path(), made.errnum);
    scratch_ = std::move(made.name);
    return Ok;
}

Status AtomicFile::renameScratch(bool replace) {
    const int from = scratchDirFd();
    // RENAME_NOREPLACE has the kernel refuse an existing target within the rename itself, leaving
    // no gap between a test and the move.
    const int rc = replace ? ::renameat(from, scratch_.c_str(), place_.dir.fd(), place_.name.c_str())
                           : ::renameat2(from, scratch_.c_str(), place_.dir.fd(), place_.name.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
        // Saved first, since building the message could change errno.
        const int e = errno;
        const std::string what = place_.errorPath.empty() ? scratchPath(scratch_) + " " + targetPath() : place_.errorPath;
        return Error::fromErrno("rename", what, e);
    }
    // The scratch name no longer exists; clearing it keeps the destructor from unlinking a later
    // file of that name.
    scratch_.clear();
    return Ok;
}

Status replaceFileContent(AtomicFilePlace place, std::string_view bytes, std::optional<mode_t> mode,
                          bool keepExistingMode) {
    auto file = AtomicFile::create(std::move(place));
    if (!file) return file.takeError();
    if (keepExistingMode) {
        // The target's mode wins over the argument: with mode 0600 and a target at 0644 the new
        // file gets 0644, and without a target 0600.
        if (auto existing = file->targetMode()) mode = existing;
    }
    if (auto err = file->file().writeAll(bytes)) return err;
    if (mode) {
        if (auto err = file->setMode(*mode)) return err;
    }
    return file->commit(true);
}

}  // namespace cratelens
