#include "delivery/extraction.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>

#include "common/beneath.hpp"
#include "common/log.hpp"
#include "common/path.hpp"
#include "common/run_mode.hpp"
#include "delivery/placement_journal.hpp"

namespace cratelens {

namespace {

constexpr std::string_view kHomeRoot = "/tevlix/run/mnt/home";
// Runs of zeros are looked for in blocks of this size, aligned in the file.
constexpr std::uint64_t kHoleBlock = 4096;
// The free space is looked at again after this much data has been written.
constexpr std::uint64_t kFreeSpaceCheckEvery = 1 << 20;

std::atomic<std::uint64_t> floorBytes{FreeSpaceFloor{}.bytes};
std::atomic<unsigned> floorPercent{FreeSpaceFloor{}.percent};

std::string procFdPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

bool procFdAvailable() {
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

std::string partName(const std::string& name) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format(".{}.{}.part", name, rng() % 1000000000);
}

bool allZero(const char* p, size_t n) {
    static const char zeros[kHoleBlock] = {};
    while (n > 0) {
        size_t k = std::min<size_t>(n, kHoleBlock);
        if (std::memcmp(p, zeros, k) != 0) return false;
        p += k;
        n -= k;
    }
    return true;
}

// The file being written: an anonymous file in the target's directory, or, where
// the file system has no anonymous files, a hidden part file that is removed on
// every way out unless it was put in place. A hidden name is in the placement
// journal while it exists, so that one a crash leaves is removed at the next start.
class PendingFile {
public:
    PendingFile(File dir, std::string folder, std::string name, std::string outputPath)
        : dir_(std::move(dir)),
          folder_(std::move(folder)),
          name_(std::move(name)),
          outputPath_(std::move(outputPath)) {}
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() {
        file_.close();
        if (!part_.empty()) ::unlinkat(dir_.fd(), part_.c_str(), 0);
    }

    Status create() {
        if (procFdAvailable()) {
            int fd = ::openat(dir_.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (fd >= 0) {
                file_ = File(fd, outputPath_);
                return Ok;
            }
            if (errno != EOPNOTSUPP && errno != EISDIR) return Error::fromErrno("open", outputPath_, errno);
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string part = partName(name_);
            journal_.note(folder_, part);
            int fd = ::openat(dir_.fd(), part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                part_ = std::move(part);
                file_ = File(fd, outputPath_);
                return Ok;
            }
            if (errno != EEXIST) return Error::fromErrno("open", outputPath_, errno);
        }
        return Error::fromErrno("open", outputPath_, EEXIST);
    }

    // Writes chunk at the end of what was written so far; all-zero blocks are
    // skipped, so they stay holes (the file starts empty, so they read as zeros).
    Status write(std::span<const char> chunk) {
        const char* p = chunk.data();
        size_t left = chunk.size();
        const char* run = nullptr;  // start of the data not yet written
        std::uint64_t runAt = 0;
        auto flush = [&](const char* end) -> Status {
            if (!run) return Ok;
            Status s = writeAt(run, static_cast<size_t>(end - run), runAt);
            run = nullptr;
            return s;
        };
        while (left > 0) {
            size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, kHoleBlock - offset_ % kHoleBlock));
            if (allZero(p, n)) {
                if (auto err = flush(p)) return err;
            } else if (!run) {
                run = p;
                runAt = offset_;
            }
            p += n;
            left -= n;
            offset_ += n;
        }
        return flush(p);
    }

    // A hole the entry announces: passed over, never written, never counted
    // against the free-space floor.
    Status skip(std::uint64_t n) {
        if (n > static_cast<std::uint64_t>(INT64_MAX) - offset_) return Error::fromErrno("write", outputPath_, EFBIG);
        offset_ += n;
        return Ok;
    }

    // The length (a trailing hole included), the data on disk, the mode.
    Status finish(std::uint32_t mode) {
        if (::ftruncate(file_.fd(), static_cast<off_t>(offset_)) != 0)
            return Error::fromErrno("write", outputPath_, errno);
        if (::fsync(file_.fd()) != 0) return Error::fromErrno("sync", outputPath_, errno);
        // The mode is fixed before the file appears under its name.
        if (::fchmod(file_.fd(), mode) != 0)
            logf("设置文件权限失败: {}", Error::fromErrno("chmod", outputPath_, errno).message());
        return Ok;
    }

    // Puts the complete file under its name. Without replace an existing name
    // (even one that appeared during the copy) gives the "exists" error.
    Status place(bool replace) {
        if (part_.empty()) {
            const std::string self = procFdPath(file_.fd());
            if (::linkat(AT_FDCWD, self.c_str(), dir_.fd(), name_.c_str(), AT_SYMLINK_FOLLOW) == 0) return Ok;
            if (errno != EEXIST) return Error::fromErrno("link", outputPath_, errno);
            if (!replace) return Error::exists("extract", outputPath_);
            // An existing name is replaced in one step: linked under a hidden
            // name first, then renamed over it.
            for (int attempt = 0;; ++attempt) {
                std::string part = partName(name_);
                journal_.note(folder_, part);
                if (::linkat(AT_FDCWD, self.c_str(), dir_.fd(), part.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                    part_ = std::move(part);
                    break;
                }
                if (errno != EEXIST || attempt >= 100) return Error::fromErrno("link", outputPath_, errno);
            }
        }
        int rc = replace ? ::renameat(dir_.fd(), part_.c_str(), dir_.fd(), name_.c_str())
                         : ::renameat2(dir_.fd(), part_.c_str(), dir_.fd(), name_.c_str(), RENAME_NOREPLACE);
        if (rc != 0) {
            int e = errno;
            if (e == EEXIST && !replace) return Error::exists("extract", outputPath_);
            return Error::fromErrno("rename", outputPath_, e);
        }
        part_.clear();
        journal_.clear();
        return Ok;
    }

private:
    Status writeAt(const char* data, size_t n, std::uint64_t at) {
        if (auto err = checkFreeSpace(n)) return err;
        while (n > 0) {
            ssize_t w = ::pwrite(file_.fd(), data, n, static_cast<off_t>(at));
            if (w < 0) {
                if (errno == EINTR) continue;
                return Error::fromErrno("write", outputPath_, errno);
            }
            data += w;
            n -= static_cast<size_t>(w);
            at += static_cast<std::uint64_t>(w);
        }
        return Ok;
    }

    // Stops the copy, as a full disk would, before it takes the file system's
    // free space under the floor; holes cost nothing and are not counted.
    Status checkFreeSpace(size_t n) {
        sinceCheck_ += n;
        if (checked_ && sinceCheck_ < kFreeSpaceCheckEvery) return Ok;
        checked_ = true;
        std::uint64_t pending = sinceCheck_;
        sinceCheck_ = 0;
        struct statvfs vfs {};
        if (::fstatvfs(file_.fd(), &vfs) != 0) return Ok;  // cannot tell: the write itself will say
        const std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
        const std::uint64_t total = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
        const std::uint64_t avail = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
        const std::uint64_t percent = floorPercent.load(std::memory_order_relaxed);
        const std::uint64_t floor =
            std::min<std::uint64_t>(floorBytes.load(std::memory_order_relaxed), total / 100 * percent);
        if (avail < pending || avail - pending < floor) return Error::fromErrno("write", outputPath_, ENOSPC);
        return Ok;
    }

    File dir_;
    std::string folder_;  // the target's folder, as a path beneath the archives root
    std::string name_;
    std::string outputPath_;
    File file_;
    std::string part_;  // the hidden name while the file has one
    PendingHiddenName journal_;  // its record; destroyed after the name is removed
    std::uint64_t offset_ = 0;
    std::uint64_t sinceCheck_ = 0;
    bool checked_ = false;
};

struct Target {
    File dir;
    std::string folder;  // the directory's path, its root joined with the rest
    std::string name;
};

// The target's directory, resolved beneath the archives root, and its last element.
Result<Target> openTarget(const std::string& outputPath) {
    const std::string name = baseName(outputPath);
    // A cleaned target named "." or ".." would be a folder, never a file beside the archive.
    if (name.empty() || name == "." || name == ".." || name == "/")
        return Error::fromErrno("extract", outputPath, EINVAL);
    RootedPath dir = rootedUnder(archivesRoot(), dirName(outputPath));
    auto opened = openBeneath(dir, O_PATH | O_DIRECTORY);
    if (!opened) return opened.takeError();
    return Target{std::move(opened).value(), joinPath(dir.root, dir.rel), name};
}

}  // namespace

void setExtractionFreeSpaceFloor(FreeSpaceFloor floor) {
    floorBytes.store(floor.bytes);
    floorPercent.store(floor.percent);
}

Status writeFileReplacing(Reader& rc, const std::string& outputPath, std::uint32_t fileMode, bool replace) {
    auto target = openTarget(outputPath);
    if (!target) return target.takeError();
    auto& [dir, folder, name] = *target;
    if (!replace) {
        struct stat st {};
        // Existing (links followed): refused before anything is read or written.
        if (::fstatat(dir.fd(), name.c_str(), &st, 0) == 0) return Error::exists("extract", outputPath);
    }
    PendingFile pending(std::move(dir), folder, name, outputPath);
    if (auto err = pending.create()) return err;
    auto copied = copyStream(
        rc, [&](std::span<const char> chunk) { return pending.write(chunk); },
        [&](std::uint64_t hole) { return pending.skip(hole); });
    if (!copied) return copied.error();
    if (auto err = pending.finish(extractedFileMode(outputPath, fileMode))) return err;
    return pending.place(replace);
}

Status writeFileReplacing(Reader& rc, const std::string& outputPath, std::uint32_t fileMode) {
    return writeFileReplacing(rc, outputPath, fileMode, true);
}

Status sendExtractionReply(http::Context& c, const std::string& outputPath) {
    std::string absPath = absolutePath(outputPath);
    if (absPath.empty()) absPath = outputPath;
    std::string relPath;
    if (!IsDev && absPath.starts_with(kHomeRoot)) {
        relPath = absPath.substr(kHomeRoot.size());
        if (!relPath.empty() && relPath[0] == '/') relPath.erase(0, 1);
    } else {
        relPath = baseName(outputPath);
    }
    Json j = Json::object();
    j["debugPath"] = absPath;
    j["message"] = "文件已解压到 " + absPath;
    j["path"] = relPath;
    j["success"] = true;
    return c.sendJson(200, j);
}

Status writeExtractedFile(Reader& rc, const std::string& outputPath, http::Context& c, bool overwrite,
                          std::optional<std::uint32_t> fileMode) {
    if (auto err = writeFileReplacing(rc, outputPath, fileMode.value_or(0), overwrite)) return err;
    // The file is in place; a reply that cannot be sent no longer changes that.
    (void)sendExtractionReply(c, outputPath);
    return Ok;
}

}  // namespace cratelens
