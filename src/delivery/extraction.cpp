#include "delivery/extraction.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <utility>

#include "common/atomic_file.hpp"
#include "common/beneath.hpp"
#include "common/free_space.hpp"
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

FreeSpaceFloorSetting extractionFloor;

// A scratch name of the extraction: hidden, and told apart from other runs by a
// random number.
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

// Writes the entry into the file being made, leaving runs of zeros as holes.
class HoleWriter {
public:
    HoleWriter(File& file, const std::string& outputPath) : file_(file), outputPath_(outputPath) {}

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

    // The length, a trailing hole included.
    Status finish() {
        if (::ftruncate(file_.fd(), static_cast<off_t>(offset_)) != 0)
            return Error::fromErrno("write", outputPath_, errno);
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

    // Stops the copy before it takes the file system's free space under the
    // floor; holes cost nothing and are not counted.
    Status checkFreeSpace(size_t n) {
        sinceCheck_ += n;
        if (checked_ && sinceCheck_ < kFreeSpaceCheckEvery) return Ok;
        checked_ = true;
        const std::uint64_t pending = std::exchange(sinceCheck_, 0);
        if (!leavesFreeSpace(file_.fd(), pending, extractionFloor.get()))
            return Error::fromErrno("write", outputPath_, ENOSPC);
        return Ok;
    }

    File& file_;
    const std::string& outputPath_;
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

void setExtractionFreeSpaceFloor(FreeSpaceFloor floor) { extractionFloor.set(floor); }
FreeSpaceFloor extractionFreeSpaceFloor() { return extractionFloor.get(); }

Status setFileTimes(int fd, std::int64_t seconds, const std::string& errorPath) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (::futimens(fd, times) != 0) return Error::fromErrno("utimes", errorPath, errno);
    return Ok;
}

Status writeFileReplacing(Reader& rc, const std::string& outputPath, std::uint32_t fileMode, bool replace,
                          std::optional<std::int64_t> modTime) {
    auto target = openTarget(outputPath);
    if (!target) return target.takeError();
    auto& [dir, folder, name] = *target;
    if (!replace) {
        struct stat st {};
        // Existing (links followed): refused before anything is read or written.
        if (::fstatat(dir.fd(), name.c_str(), &st, 0) == 0) return Error::exists("extract", outputPath);
    }
    // A hidden name is in the placement journal while it exists, so that one a
    // crash leaves is removed at the next start; the record outlives the name.
    PendingHiddenName journal;
    AtomicFilePlace place;
    place.dir = std::move(dir);
    place.name = name;
    place.scratchName = [base = name](unsigned) { return partName(base); };
    place.beforeScratchName = [&journal, &where = folder](const std::string& hidden) { journal.note(where, hidden); };
    place.errorPath = outputPath;
    auto file = AtomicFile::create(std::move(place));
    if (!file) return file.takeError();
    HoleWriter writer(file->file(), outputPath);
    auto copied = copyStream(
        rc, [&](std::span<const char> chunk) { return writer.write(chunk); },
        [&](std::uint64_t hole) { return writer.skip(hole); });
    if (!copied) return copied.error();
    if (auto err = writer.finish()) return err;
    // The mode is fixed before the file appears under its name; a file that
    // cannot have it is still delivered.
    if (auto err = file->setMode(extractedFileMode(outputPath, fileMode))) logf("设置文件权限失败: {}", err->message());
    // So is its time: the entry's own, as any unpacker keeps it.
    if (modTime)
        if (auto err = setFileTimes(file->file().fd(), *modTime, outputPath)) logf("设置文件时间失败: {}", err->message());
    auto placed = file->commit(replace);
    if (placed.ok()) journal.clear();
    if (!placed.ok() && !replace && placed->errnum() == EEXIST) return Error::exists("extract", outputPath);
    return placed;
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
                          std::optional<std::uint32_t> fileMode, std::optional<std::int64_t> modTime) {
    if (auto err = writeFileReplacing(rc, outputPath, fileMode.value_or(0), overwrite, modTime)) return err;
    // The file is in place; a reply that cannot be sent no longer changes that.
    (void)sendExtractionReply(c, outputPath);
    return Ok;
}

}  // namespace cratelens
