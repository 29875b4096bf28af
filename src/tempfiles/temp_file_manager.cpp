#include "tempfiles/temp_file_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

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
    m->removeUnlistedFiles();
    m->cleanupExpiredFiles();
    m->cleanupTask_ = std::thread([p = m.get()] { p->startCleanupRoutine(); });
    m->saveTask_ = std::thread([p = m.get()] { p->startSaveRoutine(); });
    return m;
}

TempFileManager::~TempFileManager() {
    stopCleanup.close();
    if (cleanupTask_.joinable()) cleanupTask_.join();
    if (saveTask_.joinable()) saveTask_.join();
    std::unique_ptr<OneShotTimer> pending;
    std::vector<std::unique_ptr<OneShotTimer>> fired;
    {
        std::unique_lock lock(mu);
        pending = std::move(saveTimer);
        fired = std::move(firedTimers_);
    }
    // Destroyed outside the lock: a fired save may be waiting for it.
    pending.reset();
    fired.clear();
}

void TempFileManager::Shutdown() {
    {
        std::unique_lock lock(mu);
        if (saveTimer) saveTimer->stop();
    }
    saveMetadata();
    stopCleanup.close();
}

TempFileTable TempFileManager::snapshot() const {
    std::shared_lock lock(mu);
    TempFileTable copy;
    for (const auto& [key, record] : metadata) copy[key] = std::make_shared<TempFileMetadata>(*record);
    return copy;
}

Result<File> TempFileManager::CreateTempFile(Reader& reader, const std::string& prefix) {
    std::unique_lock lock(mu);

    File file;
    for (int attempt = 0;; ++attempt) {
        std::string path = joinPath(tempDir, prefix + "-" + std::to_string(random_()) + ".tmp");
        auto opened = File::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (opened) {
            file = std::move(*opened);
            break;
        }
        if (opened.error().errnum() != EEXIST || attempt >= 10000) {
            Error err = Error::fromErrno("createtemp", joinPath(tempDir, prefix + "-*.tmp"), opened.error().errnum());
            return Error("创建临时文件失败: " + err.message());
        }
    }

    auto discard = [&](const std::string& what, const Error& err) -> Error {
        std::string path = file.path();
        file.close();
        ::unlink(path.c_str());
        return Error(what + err.message());
    };
    auto copied = copyStream(reader, [&](std::span<const char> chunk) { return file.writeAll(chunk); });
    if (!copied) return discard("写入临时文件失败: ", copied.error());
    if (auto err = file.seek(0)) return discard("重置文件指针失败: ", *err);

    WallTime now = timing_.clock();
    auto record = std::make_shared<TempFileMetadata>();
    record->Path = file.path();
    record->CreatedAt = now;
    record->LastUsed = now;
    record->Size = static_cast<std::int64_t>(*copied);
    metadata[file.path()] = std::move(record);
    scheduleMetadataSave();
    logf("创建临时文件: {} (大小: {} bytes)", file.path(), *copied);
    return file;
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
