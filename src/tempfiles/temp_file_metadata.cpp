// The metadata file: the manager's table saved after a quiet spell of five
// seconds (and at the latest thirty seconds after the first unsaved change),
// put in place whole (an anonymous file linked as "metadata.json.tmp" and
// renamed over it), and read back at start-up.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/path.hpp"
#include "tempfiles/temp_file_manager.hpp"

namespace cratelens {

std::string encodeTempFileTable(const TempFileTable& table) {
    Json root = Json::object();
    for (const auto& [key, record] : table) {  // std::map: byte order of the names
        Json j = Json::object();
        j["path"] = record->Path;
        j["created_at"] = formatRFC3339Nano(record->CreatedAt);
        j["last_used"] = formatRFC3339Nano(record->LastUsed);
        j["size"] = record->Size;
        root[key] = std::move(j);
    }
    return encodeJsonIndented(root);
}

namespace {

Result<WallTime> decodeTime(const Json& value, const char* member) {
    if (!value.is_string()) return Error(fmt::format("metadata member \"{}\" is not a string", member));
    auto t = parseRFC3339(value.get<std::string>());
    if (!t) return Error(fmt::format("metadata member \"{}\": bad time {}", member, value.dump()));
    return *t;
}

}  // namespace

Result<TempFileTable> decodeTempFileTable(std::string_view text) {
    Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded()) return Error("metadata is not valid JSON");
    TempFileTable table;
    if (root.is_null()) return table;
    if (!root.is_object()) return Error("metadata is not a JSON object");
    for (const auto& [key, value] : root.items()) {
        if (value.is_null()) continue;  // a null record is no record
        if (!value.is_object()) return Error("metadata record " + key + " is not an object");
        auto record = std::make_shared<TempFileMetadata>();
        for (const auto& [name, member] : value.items()) {
            if (member.is_null()) continue;
            if (name == "path") {
                if (!member.is_string()) return Error("metadata member \"path\" is not a string");
                record->Path = member.get<std::string>();
            } else if (name == "created_at") {
                auto t = decodeTime(member, "created_at");
                if (!t) return t.error();
                record->CreatedAt = *t;
            } else if (name == "last_used") {
                auto t = decodeTime(member, "last_used");
                if (!t) return t.error();
                record->LastUsed = *t;
            } else if (name == "size") {
                if (!member.is_number_integer()) return Error("metadata member \"size\" is not an integer");
                record->Size = member.get<std::int64_t>();
            }
        }
        table[key] = std::move(record);
    }
    return table;
}

bool isTempFileName(std::string_view name) {
    if (!name.ends_with(".tmp")) return false;
    name.remove_suffix(4);
    size_t dash = name.rfind('-');
    if (dash == std::string_view::npos || dash == 0) return false;
    std::string_view number = name.substr(dash + 1);
    if (number.empty() || number.size() > 10) return false;
    for (char c : number)
        if (c < '0' || c > '9') return false;
    for (char c : name.substr(0, dash)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Status TempFileManager::loadMetadata() {
    auto content = readWholeFile(metadataPath);
    if (!content) {
        if (content.error().isNotFound()) return Ok;
        return content.error();
    }
    auto table = decodeTempFileTable(*content);
    if (!table) return table.error();
    size_t foreign = 0;
    for (auto it = table->begin(); it != table->end();) {
        // The file may have been written by anyone who could make the folder
        // first: only a key naming one of our own copies in it is ever trusted
        // (the sweep deletes by key).
        const std::string name = baseName(it->first);
        if (it->first != joinPath(tempDir, name) || !isTempFileName(name)) {
            it = table->erase(it);
            ++foreign;
            continue;
        }
        struct stat st {};
        if (::lstat(it->first.c_str(), &st) != 0 && errno == ENOENT) {
            it = table->erase(it);
        } else {
            ++it;
        }
    }
    if (foreign) logf("忽略临时文件元数据中不属于临时目录的条目: {} 个", foreign);
    metadata = std::move(*table);
    return Ok;
}

void TempFileManager::removeEarlierRunCopies() {
    // Runs before any request, so no copy in the folder is in use: each was
    // left by a request of an earlier run that ended with the process, listed
    // (its record was saved) or not. Their records go with them.
    DIR* d = ::opendir(tempDir.c_str());
    if (!d) return;
    const int dirFd = ::dirfd(d);
    size_t dropped = 0;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (!isTempFileName(name)) continue;
        const std::string path = joinPath(tempDir, name);
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            logf("删除过期临时文件失败: {}, 错误: {}", path, Error::fromErrno("remove", path, errno).message());
            continue;
        }
        if (metadata.erase(path) != 0) {
            ++dropped;
            logf("清理上次运行的临时文件: {}", path);
        } else {
            logf("清理无记录的临时文件: {}", path);
        }
    }
    ::closedir(d);
    if (dropped) {
        std::unique_lock lock(mu);
        scheduleMetadataSave();
    }
}

namespace {
std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

void TempFileManager::scheduleMetadataSave() {
    // The caller holds mu for writing.
    // Each change restarts the quiet delay, but never past the bound counted
    // from the oldest unsaved change: under steady load the save still comes.
    const std::int64_t now = steadyNowNs();
    std::int64_t first = firstUnsavedNs_.load();
    if (first == 0) {
        first = now;
        firstUnsavedNs_.store(now);
    }
    const std::chrono::nanoseconds untilBound = timing_.maxSaveDelay - std::chrono::nanoseconds(now - first);
    const auto delay = std::max(std::chrono::nanoseconds::zero(), std::min(timing_.saveDelay, untilBound));
    {
        std::lock_guard wait(saveWait_);
        saveDue_ = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now)) +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
    }
    saveWake_.notify_one();
}

void TempFileManager::endSaveTask() {
    {
        std::lock_guard wait(saveWait_);
        saveTaskEnds_ = true;
        saveDue_.reset();
    }
    saveWake_.notify_one();
}

void TempFileManager::saveMetadata() {
    std::lock_guard serial(saveMu_);
    std::shared_lock lock(mu);
    // Changes are made under the write lock, so none comes between this and the
    // encoding below; a later one starts a new bound.
    firstUnsavedNs_.store(0);
    std::string bytes = encodeTempFileTable(metadata);
    auto dir = openFolder(tempDir);
    if (!dir) {
        logf("保存元数据失败: {}", dir.error().message());
        return;
    }
    AtomicFilePlace place;
    place.dir = std::move(*dir);
    place.dirPath = tempDir;
    place.name = baseName(metadataPath);
    place.scratchDirPath = tempDir;
    place.scratchName = [scratch = place.name + ".tmp"](unsigned) { return scratch; };
    // saveMu_ keeps other saves off the scratch name.
    place.scratchReused = true;
    place.createMode = 0644;
    if (auto err = replaceFileContent(std::move(place), bytes)) {
        if (err->op() == "rename") {
            logf("重命名元数据文件失败: {}", err->message());
        } else {
            logf("保存元数据失败: {}", err->message());
        }
    }
}

// One task writes metadata.json when its quiet delay has passed, however many
// changes came before: a change only moves the time it is due.
void TempFileManager::startSaveRoutine() {
    std::unique_lock wait(saveWait_);
    while (!saveTaskEnds_) {
        if (!saveDue_) {
            saveWake_.wait(wait);
        } else if (std::chrono::steady_clock::now() < *saveDue_) {
            saveWake_.wait_until(wait, *saveDue_);
        } else {
            saveDue_.reset();
            wait.unlock();
            saveMetadata();
            wait.lock();
        }
    }
}

}  // namespace cratelens
