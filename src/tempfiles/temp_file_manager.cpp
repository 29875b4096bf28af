#include "tempfiles/temp_file_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/fresh_name.hpp"
#include "common/log.hpp"
#include "common/path.hpp"
#include "common/run_mode.hpp"

namespace cratelens {

TempFileManager* tempManager = nullptr;

TempFileManager::TempFileManager(std::string dir, Timing timing)
    : tempDir(std::move(dir)),
      metadataPath(joinPath(tempDir, "metadata.json")),
      timing_(std::move(timing)),
      random_(std::random_device{}()) {}

namespace {

// A directory of the manager's: a real directory (not a link), owned by this
// process's user and private to it. Whoever could make it first must not be
// able to choose what lies in it.
Status checkPrivateDirectory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return Error(fmt::format("temporary directory {} is a symbolic link", path));
        return Error::fromErrno("open", path, e);
    }
    File dir(fd, path);
    auto st = dir.stat();
    if (!st) return st.error();
    if (st->st_uid != ::geteuid())
        return Error(fmt::format("temporary directory {} is owned by uid {}, not by this service's user (uid {})",
                                 path, st->st_uid, ::geteuid()));
    if ((st->st_mode & 077) != 0 && ::fchmod(dir.fd(), 0700) != 0) return Error::fromErrno("chmod", path, errno);
    return Ok;
}

}  // namespace

Result<std::unique_ptr<TempFileManager>> TempFileManager::start(const std::string& baseDir, Timing timing) {
    std::string dir = joinPath(baseDir, "temp_files");
    if (auto err = makeDirectories(dir, 0700)) return Error("创建临时文件目录失败: " + err->message());
    for (const std::string& d : {cleanPath(baseDir), dir}) {
        if (auto err = checkPrivateDirectory(d)) return Error("创建临时文件目录失败: " + err->message());
    }
    std::unique_ptr<TempFileManager> m(new TempFileManager(dir, std::move(timing)));
    if (auto err = m->loadMetadata()) logf("加载临时文件元数据失败: {}", err->message());
    m->cleanupExpiredFiles();
    m->removeEarlierRunCopies();
    m->cleanupTask_ = std::thread([p = m.get()] { p->startCleanupRoutine(); });
    m->saveTask_ = std::thread([p = m.get()] { p->startSaveRoutine(); });
    return m;
}

TempFileManager::~TempFileManager() {
    stopCleanup.close();
    endSaveTask();
    if (cleanupTask_.joinable()) cleanupTask_.join();
    if (saveTask_.joinable()) saveTask_.join();
}

void TempFileManager::Shutdown() {
    endSaveTask();
    saveMetadata();
    stopCleanup.close();
}

TempFileTable TempFileManager::snapshot() const {
    std::shared_lock lock(mu);
    TempFileTable copy;
    for (const auto& [key, record] : metadata) copy[key] = std::make_shared<TempFileMetadata>(*record);
    return copy;
}

Result<TempFileCopy> TempFileManager::beginTempFile(const std::string& prefix) {
    // The lock guards the table (and the name generator) only: files are made
    // and filled without it, so one long copy does not hold up everyone else.
    auto nameFor = [&](unsigned) {
        std::uint32_t number;
        {
            std::unique_lock lock(mu);
            number = random_();
        }
        return joinPath(tempDir, prefix + "-" + std::to_string(number) + ".tmp");
    };
    int fd = -1;
    FreshName made = createUnderFreshName(AT_FDCWD, 10001, nameFor, O_RDWR, 0600, &fd);
    if (!made.ok()) {
        Error err = Error::fromErrno("createtemp", joinPath(tempDir, prefix + "-*.tmp"), made.errnum);
        return Error("创建临时文件失败: " + err.message());
    }
    File file(fd, made.name);
    // Recorded from the start, so that a copy cut off by a crash is still swept.
    WallTime now = timing_.clock();
    auto record = std::make_shared<TempFileMetadata>();
    record->Path = file.path();
    record->CreatedAt = now;
    record->LastUsed = now;
    {
        std::unique_lock lock(mu);
        metadata[file.path()] = std::move(record);
        scheduleMetadataSave();
    }
    return TempFileCopy(*this, std::move(file));
}

Result<File> TempFileManager::CreateTempFile(Reader& reader, const std::string& prefix) {
    auto copy = beginTempFile(prefix);
    if (!copy) return copy.takeError();
    for (;;) {
        auto more = copy->readMore(reader);
        if (!more) return more.takeError();
        if (!*more) break;
    }
    if (auto err = copy->file().seek(0)) return Error("重置文件指针失败: " + err->message());
    copy->finish();
    return copy->release();
}

Status TempFileManager::reserveSpace(const std::string& path, std::uint64_t n) {
    const std::uint64_t pending = pendingWrites_.fetch_add(n) + n;
    if (leavesFreeSpace(tempDir, pending, freeSpaceFloor_.get())) return Ok;
    pendingWrites_.fetch_sub(n);
    return Error::fromErrno("write", path, ENOSPC);
}

void TempFileManager::recordCopySize(const std::string& path, std::uint64_t size) {
    {
        std::unique_lock lock(mu);
        auto it = metadata.find(path);
        if (it != metadata.end()) {
            it->second->Size = static_cast<std::int64_t>(size);
            scheduleMetadataSave();
        }
    }
    logf("创建临时文件: {} (大小: {} bytes)", path, size);
}

void TempFileManager::discardCopy(const std::string& path) {
    ::unlink(path.c_str());
    std::unique_lock lock(mu);
    if (metadata.erase(path) != 0) scheduleMetadataSave();
}

TempFileCopy::TempFileCopy(TempFileManager& manager, File file)
    : manager_(&manager), file_(std::move(file)) {}

TempFileCopy::TempFileCopy(TempFileCopy&& other) noexcept
    : manager_(other.manager_),
      file_(std::move(other.file_)),
      filler_(other.filler_),
      buffer_(std::move(other.buffer_)),
      bufferSize_(other.bufferSize_),
      windowFrom_(other.windowFrom_),
      windowTo_(other.windowTo_),
      entryBytes_(other.entryBytes_),
      written_(other.written_),
      fileEnd_(other.fileEnd_),
      ring_(other.ring_),
      credit_(other.credit_),
      claimed_(std::exchange(other.claimed_, 0)),
      ended_(other.ended_),
      finished_(other.finished_) {}

TempFileCopy::~TempFileCopy() {
    if (claimed_ > 0) manager_->releaseSpace(claimed_);
    if (!file_.isOpen()) return;
    const std::string path = file_.path();
    if (finished_) {
        (void)manager_->DeleteTempFile(path);  // a failure is logged there
        (void)file_.close();  // the copy is gone: how its close went no longer matters
    } else {
        (void)file_.close();  // the copy is discarded: how its close went no longer matters
        manager_->discardCopy(path);
    }
}

Result<bool> TempFileCopy::readMore(Reader& entry) {
    if (ended_) return false;
    // A hole the entry announces is passed over: the file keeps a hole there,
    // and reaches as far into the window as the entry has come.
    if (const std::uint64_t hole = ring_ ? 0 : entry.skipHole(UINT64_MAX)) {
        entryBytes_ += hole;
        const std::uint64_t reach = std::min(entryBytes_, windowTo_);
        if (reach > windowFrom_ && reach > fileEnd_) {
            if (::ftruncate(file_.fd(), static_cast<off_t>(reach)) != 0)
                return Error("写入临时文件失败: " + Error::fromErrno("write", file_.path(), errno).message());
            fileEnd_ = reach;
        }
        return true;
    }
    // A short range near the start reads no more than it needs (a player's
    // first probe, "bytes=0-0"); reads past the window, to the entry's end
    // and its checks, go in full chunks.
    std::uint64_t want = kCopyBufferSize;
    if (!ring_ && windowTo_ > entryBytes_) want = std::clamp<std::uint64_t>(windowTo_ - entryBytes_, kSmallestRead, want);
    if (bufferSize_ < want) {
        buffer_ = std::make_unique_for_overwrite<char[]>(want);
        bufferSize_ = want;
    }
    auto n = entry.read({buffer_.get(), static_cast<size_t>(want)});
    if (!n) return Error("写入临时文件失败: " + n.error().message()).keepPasswordProblemOf(n.error());
    if (*n == 0) {
        ended_ = true;
        return false;
    }
    const std::uint64_t at = entryBytes_;
    entryBytes_ += *n;
    if (ring_) {
        // Only the chunk's last ring_ bytes can be among the entry's last ring_
        // bytes; they go around the ring.
        std::uint64_t pos = std::max(at, entryBytes_ - std::min(entryBytes_, ring_));
        while (pos < entryBytes_) {
            const std::uint64_t offset = pos % ring_, len = std::min(entryBytes_ - pos, ring_ - offset);
            if (auto err = writeAt(buffer_.get() + (pos - at), len, offset)) return *err;
            pos += len;
        }
        return true;
    }
    // The part of this chunk that lies in the window goes to the same offset in the file.
    const std::uint64_t from = std::max(at, windowFrom_), to = std::min(entryBytes_, windowTo_);
    if (from >= to) return true;
    if (auto err = writeAt(buffer_.get() + (from - at), to - from, from)) return *err;
    return true;
}

Status TempFileCopy::writeAt(const char* data, std::uint64_t n, std::uint64_t offset) {
    // Room is claimed from the manager a mebibyte at a time, not for every chunk.
    if (credit_ < n) {
        const std::uint64_t claim = std::max<std::uint64_t>(n - credit_, kSpaceClaim);
        if (auto err = manager_->reserveSpace(file_.path(), claim)) return Error("写入临时文件失败: " + err->message());
        credit_ += claim;
        claimed_ += claim;
    }
    if (auto err = file_.pwriteAll({data, static_cast<size_t>(n)}, offset))
        return Error("写入临时文件失败: " + err->message());
    credit_ -= n;
    written_ += n;
    fileEnd_ = std::max(fileEnd_, offset + n);
    releaseWritten();
    return Ok;
}

Status TempFileCopy::startFill(FileFiller& filler, std::uint64_t size) {
    if (auto err = manager_->reserveSpace(file_.path(), size)) return Error("写入临时文件失败: " + err->message());
    credit_ += size;
    claimed_ += size;
    setWindow(0, size);
    if (auto err = filler.startFilling(file_)) return Error("写入临时文件失败: " + err->message());
    filler_ = &filler;
    return Ok;
}

Result<bool> TempFileCopy::fillMore() {
    if (ended_) return false;
    if (!filler_) return Error("写入临时文件失败: the copy is not being filled");
    auto progress = filler_->awaitFilled(entryBytes_);
    if (!progress) return Error("写入临时文件失败: " + progress.error().message()).keepPasswordProblemOf(progress.error());
    const std::uint64_t added = progress->bytes - entryBytes_;
    entryBytes_ = progress->bytes;
    credit_ -= std::min(credit_, added);
    written_ += added;
    fileEnd_ = entryBytes_;
    releaseWritten();
    ended_ = progress->ended;
    return !ended_;
}

void TempFileCopy::releaseWritten() {
    // Written bytes show in the file system's free space; the claim for them can go.
    if (claimed_ - credit_ >= kSpaceClaim) {
        manager_->releaseSpace(claimed_ - credit_);
        claimed_ = credit_;
    }
}

void TempFileCopy::finish() {
    if (finished_) return;
    finished_ = true;
    manager_->recordCopySize(file_.path(), written_);
}

File TempFileCopy::release() {
    finish();
    return std::move(file_);
}

Status TempFileManager::DeleteTempFile(const std::string& path) {
    std::unique_lock lock(mu);
    metadata.erase(path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        Error err = Error::fromErrno("remove", path, errno);
        logf("删除临时文件失败: {}, 错误: {}", path, err.message());
        return err;
    }
    scheduleMetadataSave();
    logf("删除临时文件: {}", path);
    return Ok;
}

void TempFileManager::cleanupExpiredFiles() {
    std::unique_lock lock(mu);
    WallTime now = timing_.clock();
    std::vector<std::string> expired;
    for (const auto& [key, record] : metadata) {
        if (now.since(record->LastUsed) > timing_.maxAge) expired.push_back(key);
    }
    for (const auto& key : expired) {
        if (::unlink(key.c_str()) != 0 && errno != ENOENT) {
            Error err = Error::fromErrno("remove", key, errno);
            logf("删除过期临时文件失败: {}, 错误: {}", key, err.message());
        }
        metadata.erase(key);
        logf("清理过期临时文件: {}", key);
    }
    if (!expired.empty()) scheduleMetadataSave();
}

void TempFileManager::startCleanupRoutine() {
    runEvery(timing_.cleanupPeriod, stopCleanup, [this] { cleanupExpiredFiles(); });
}

Status InitTempFileManager() {
    if (tempManager) return Ok;
    std::string baseDir = IsDev ? "./temp" : "/tmp/cratelens";
    auto made = TempFileManager::start(baseDir, TempFileManager::Timing{});
    if (!made) return made.error();
    // The manager lives until the process ends.
    tempManager = made->release();
    logf("临时文件管理器已初始化，目录: {}", tempManager->directory());
    return Ok;
}

}  // namespace cratelens
