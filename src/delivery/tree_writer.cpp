/*
 * Builds a folder tree from archive entries beneath one open root folder, following no link on the
 * way. treePathOf turns an entry's name into a clean relative path or a reason to refuse it;
 * directory, file, symlink and hardlink take such paths. They answer with an empty text when the
 * entry was made, a skip reason when it was passed over, and an error when the work failed. They
 * share the folder opened last, and file copies share a buffer and a free-space count, so a writer
 * handles one entry at a time. finish comes last, because it sets the folder times and syncs.
 */
#include "delivery/tree_writer.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "delivery/extraction.hpp"

namespace cratelens {

namespace {

// Paths longer than the system's limit, elements longer than a name may be,
// and trees deeper than this are skipped rather than half made.
constexpr size_t kMaxTreePath = 4095;
constexpr size_t kMaxElement = 255;
constexpr size_t kMaxDepth = 256;
// A full buffer equals the amount between two free-space checks, so each full chunk causes a
// check.
constexpr size_t kCopyBuffer = 1 << 20;
// The free space is looked at again after this much data has been written.
constexpr std::uint64_t kFreeSpaceCheckEvery = 1 << 20;

// Empty elements are kept: "a//b/" gives "a", "", "b" and "". parentOf and finish do not skip
// them, so they need paths already cleaned. The views point into `path`, which must outlive them.
std::vector<std::string_view> splitElements(std::string_view path) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// "a/b/c" gives "a/b"; a path without a slash gives an empty parent, which stands for the tree's
// root.
std::string_view parentPart(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view lastPart(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

size_t depthOf(std::string_view path) { return path.empty() ? 0 : std::count(path.begin(), path.end(), '/') + 1; }

// Reads an open file from its start.
struct FdReader final : Reader {
    explicit FdReader(int fd) : fd(fd) {}
    Result<size_t> read(std::span<char> buf) override {
        for (;;) {
            // pread takes its position from `at`, so reading starts at byte 0 and leaves the
            // descriptor's own offset alone.
            ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Error::fromErrno("read", "", errno);
            at += static_cast<std::uint64_t>(n);
            return static_cast<size_t>(n);
        }
    }
    // Borrowed: the caller keeps it open while the reader is in use and closes it afterwards.
    int fd;
    std::uint64_t at = 0;
};

}  // namespace

// "./a//b/" becomes "a/b". A name such as "./" gives an empty path with no reason: it means the
// tree's root, which directory accepts as already there.
TreePath treePathOf(std::string_view name) {
    using namespace skip_reason;
    if (name.empty() || name.find('\0') != std::string_view::npos) return {{}, kBadName};
    if (name.find('\\') != std::string_view::npos) return {{}, kBackslash};
    if (name.front() == '/') return {{}, kAbsolute};
    // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form, so one range
    // test covers "C:" and "c:".
    const auto letter = static_cast<unsigned char>(name[0]);
    if (name.size() >= 2 && name[1] == ':' && ((letter | 0x20) >= 'a' && (letter | 0x20) <= 'z')) return {{}, kDriveLetter};
    std::string path;
    size_t depth = 0;
    for (std::string_view e : splitElements(name)) {
        if (e.empty() || e == ".") continue;
        // Refused even where the result would stay in the tree, as in "a/../b"; the paths built
        // here thus hold no ".." for the later folder walks to meet.
        if (e == "..") return {{}, kParent};
        if (e.size() > kMaxElement) return {{}, kTooLong};
        // Only elements that are kept count: the 256th is accepted, the 257th refuses the whole
        // name.
        if (++depth > kMaxDepth) return {{}, kTooDeep};
        if (!path.empty()) path += '/';
        path += e;
    }
    if (path.size() > kMaxTreePath) return {{}, kTooLong};
    return {std::move(path), {}};
}

bool linkStaysInside(std::string_view linkPath, std::string_view target) {
    if (target.empty() || target.front() == '/' || target.find('\\') != std::string_view::npos ||
        target.find('\0') != std::string_view::npos)
        return false;
    // Climbing is allowed only at the start, and no higher than the link's own
    // folder is deep: the folders above a link are real folders of the tree.
    // A ".." after a name could climb out of a folder reached through another
    // link, so it is refused.
    size_t up = 0;
    bool descended = false;
    for (std::string_view e : splitElements(target)) {
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            if (descended) return false;
            ++up;
        } else {
            descended = true;
        }
    }
    // For a link at "a/b/l" the limit is 2: "../../c" leads to "c" in the root and passes,
    // "../../../c" is refused.
    return up <= depthOf(parentPart(linkPath));
}

TreeWriter::TreeWriter(File root, std::string shown, FreeSpaceFloor floor)
    : root_(std::move(root)), shown_(std::move(shown)), floor_(floor) {}

// Returns the descriptor of the folder that holds `path`, making missing folders on the way, or -1
// with `reason` set. The writer owns the descriptor: callers must not close it, and a call for
// another folder or finish ends its use.
Result<int> TreeWriter::parentOf(const std::string& path, std::string_view* reason) {
    const std::string dir(parentPart(path));
    if (dir.empty()) return root_.fd();
    // Entries of the same folder in a row reuse its descriptor. This stays right because the
    // writer never removes a folder, only files and links.
    if (openDir_.isOpen() && dir == openDirPath_) return openDir_.fd();
    (void)openDir_.close();
    openDirPath_.clear();
    File current;
    int at = root_.fd();
    for (std::string_view e : splitElements(dir)) {
        const std::string name(e);
        int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // EEXIST is no failure here: the second open decides whether what now stands there is
            // a folder.
            if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST)
                return Error::fromErrno("mkdir", shownPath(dir), errno);
            fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            // A link or a file stands where a folder is needed: nothing is
            // ever written through it.
            if (errno == ELOOP || errno == ENOTDIR) {
                *reason = skip_reason::kBlocked;
                return -1;
            }
            return Error::fromErrno("open", shownPath(dir), errno);
        }
        // The parent is closed only now, after its child has been opened through it.
        current = File(fd, shownPath(dir));
        at = fd;
    }
    openDir_ = std::move(current);
    openDirPath_ = dir;
    return openDir_.fd();
}

// True means the name is free, false that a folder holds it. An earlier file or link is unlinked
// rather than reused, and a link's target is not touched.
Result<bool> TreeWriter::clearName(int dirFd, const std::string& name, const std::string& path) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        return Error::fromErrno("stat", shownPath(path), errno);
    }
    if (S_ISDIR(st.st_mode)) return false;
    if (::unlinkat(dirFd, name.c_str(), 0) != 0) return Error::fromErrno("unlink", shownPath(path), errno);
    return true;
}

// Passes on parentOf's error or -1 unchanged, so callers test for both before using the
// descriptor.
Result<int> TreeWriter::freeNameFor(const std::string& path, std::string_view* reason) {
    auto dir = parentOf(path, reason);
    if (!dir || *dir < 0) return dir;
    auto cleared = clearName(*dir, std::string(lastPart(path)), path);
    if (!cleared) return cleared.takeError();
    if (!*cleared) {
        *reason = skip_reason::kFolderInPlace;
        return -1;
    }
    return *dir;
}

// Called before the write. The count runs on across files, so many small ones also lead to a
// check. After the first check, chunks of 600 KiB are checked at every second one, with 1200 KiB
// pending.
Status TreeWriter::checkFreeSpace(int fd, std::uint64_t n) {
    sinceSpaceCheck_ += n;
    if (spaceChecked_ && sinceSpaceCheck_ < kFreeSpaceCheckEvery) return Ok;
    spaceChecked_ = true;
    const std::uint64_t pending = std::exchange(sinceSpaceCheck_, 0);
    if (!leavesFreeSpace(fd, pending, floor_)) return Error::fromErrno("write", shown_, ENOSPC);
    return Ok;
}

// A negative declaredSize means unknown and turns both size checks off. onBytes hears of each
// chunk after it is written, and an error from it stops the copy.
Status TreeWriter::copyInto(int fd, const std::string& path, Reader& data, std::int64_t declaredSize,
                            const OnBytes& onBytes) {
    if (buffer_.empty()) buffer_.resize(kCopyBuffer);
    std::uint64_t total = 0;
    for (;;) {
        auto n = data.read({buffer_.data(), buffer_.size()});
        if (!n) return n.takeError();
        if (*n == 0) break;
        total += *n;
        // Tested before the write, so the chunk that goes past the declared size does not reach
        // the file.
        if (declaredSize >= 0 && total > static_cast<std::uint64_t>(declaredSize))
            return Error(fmt::format("条目数据多于声明的大小 {} 字节 (entry holds more data than its declared {} bytes): {}",
                                     declaredSize, declaredSize, path));
        if (auto err = checkFreeSpace(fd, *n)) return err;
        const char* p = buffer_.data();
        size_t left = *n;
        // write may take only part of the chunk, so the rest is offered again until nothing is
        // left.
        while (left > 0) {
            ssize_t w = ::write(fd, p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                return Error::fromErrno("write", shownPath(path), errno);
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
        if (onBytes)
            if (auto err = onBytes(*n)) return err;
    }
    if (declaredSize >= 0 && total < static_cast<std::uint64_t>(declaredSize))
        return Error(fmt::format("条目数据少于声明的大小 {} 字节 (entry holds fewer bytes than its declared {}): {}",
                                 declaredSize, declaredSize, path));
    return Ok;
}

Result<std::string_view> TreeWriter::directory(const std::string& path, std::optional<std::int64_t> modTime) {
    if (path.empty()) return std::string_view();  // the tree's own root
    std::string_view reason;
    auto dir = parentOf(path, &reason);
    if (!dir) return dir.takeError();
    if (*dir < 0) return reason;
    const std::string name(lastPart(path));
    if (::mkdirat(*dir, name.c_str(), 0755) != 0) {
        if (errno != EEXIST) return Error::fromErrno("mkdir", shownPath(path), errno);
        struct stat st {};
        if (::fstatat(*dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Error::fromErrno("stat", shownPath(path), errno);
        if (!S_ISDIR(st.st_mode)) {
            // A later folder replaces an earlier file or link of its name.
            if (::unlinkat(*dir, name.c_str(), 0) != 0 || ::mkdirat(*dir, name.c_str(), 0755) != 0)
                return Error::fromErrno("mkdir", shownPath(path), errno);
        }
    }
    // Only remembered here: making entries inside the folder would change its time again, so
    // finish applies it.
    if (modTime) dirTimes_.emplace_back(path, *modTime);
    return std::string_view();
}

Result<std::string_view> TreeWriter::file(const std::string& path, Reader& data, std::int64_t declaredSize,
                                          std::uint32_t storedMode, std::optional<std::int64_t> modTime,
                                          const OnBytes& onBytes) {
    std::string_view reason;
    auto dir = freeNameFor(path, &reason);
    if (!dir) return dir.takeError();
    if (*dir < 0) return reason;
    const std::string name(lastPart(path));
    // freeNameFor has just cleared the name, so O_EXCL fails if something took it since. Until the
    // copy is complete, the mode 0600 keeps the file to its owner.
    const int fd = ::openat(*dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Error::fromErrno("open", shownPath(path), errno);
    File out(fd, shownPath(path));
    if (auto err = copyInto(fd, path, data, declaredSize, onBytes)) return *err;
    // fchmod is not cut by the umask as the mode given to openat is. The time is set after the
    // last write, which would otherwise replace it.
    if (::fchmod(fd, treeFileMode(storedMode)) != 0) return Error::fromErrno("chmod", out.path(), errno);
    if (modTime)
        if (auto err = setFileTimes(fd, *modTime, out.path())) return *err;
    // A delayed write error may show only at close, so its result decides whether the file counts
    // as made.
    if (auto err = out.close()) return *err;
    return std::string_view();
}

Result<std::string_view> TreeWriter::symlink(const std::string& path, const std::string& target) {
    // Tested before the name is cleared, so a refused link leaves an earlier entry of that name in
    // place.
    if (!linkStaysInside(path, target)) return skip_reason::kLinkOutside;
    std::string_view reason;
    auto dir = freeNameFor(path, &reason);
    if (!dir) return dir.takeError();
    if (*dir < 0) return reason;
    const std::string name(lastPart(path));
    if (::symlinkat(target.c_str(), *dir, name.c_str()) != 0) return Error::fromErrno("symlink", shownPath(path), errno);
    return std::string_view();
}

// Makes an independent copy of the target, not a second name for it. The target must already be in
// the tree as a regular file; otherwise the entry is skipped as kLinkMissing.
Result<std::string_view> TreeWriter::hardlink(const std::string& path, const std::string& targetPath,
                                              std::optional<std::int64_t> modTime, const OnBytes& onBytes) {
    std::string_view reason;
    auto dir = parentOf(targetPath, &reason);
    if (!dir) return dir.takeError();
    if (*dir < 0) return skip_reason::kLinkMissing;
    const std::string name(lastPart(targetPath));
    const int fd = ::openat(*dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return skip_reason::kLinkMissing;
    // Held open by its own descriptor, the source stays readable when file moves to another
    // folder, or unlinks it because path and targetPath are the same.
    File source(fd, shownPath(targetPath));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return skip_reason::kLinkMissing;
    FdReader reader(fd);
    // The source's size serves as the declared size, so a copy that comes out shorter or longer is
    // an error.
    return file(path, reader, static_cast<std::int64_t>(st.st_size), st.st_mode & 0777,
                modTime ? modTime : std::optional<std::int64_t>(st.st_mtim.tv_sec), onBytes);
}

Status TreeWriter::finish() {
    (void)openDir_.close();
    openDirPath_.clear();
    // Now that nothing more is written into them; a later entry of the same
    // folder gives its time.
    for (const auto& [path, seconds] : dirTimes_) {
        int at = root_.fd();
        File current;
        bool reached = true;
        for (std::string_view e : splitElements(path)) {
            const std::string name(e);
            const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                // A folder that cannot be opened is passed over without an error and keeps the
                // time it has.
                reached = false;
                break;
            }
            current = File(fd, shownPath(path));
            at = fd;
        }
        if (reached)
            if (auto err = setFileTimes(at, seconds, shownPath(path))) return err;
    }
    dirTimes_.clear();
    // One sync for the whole tree rather than one per file.
    if (::syncfs(root_.fd()) != 0) return Error::fromErrno("sync", shown_, errno);
    return Ok;
}

}  // namespace cratelens
