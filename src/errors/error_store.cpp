/*
 * Keeps error records in a map and mirrors them as files named by their hash, so that they outlive
 * a restart. The load reads the files back into the map, and a detached thread sweeps out what has
 * expired, from the map and the disk alike. The load and the sweep hold errorMutex exclusively,
 * while the save and delete helpers take no lock themselves. Failures of the disk are logged and
 * not passed to callers.
 */
#include "errors/error_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/background.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/path.hpp"

namespace cratelens {

std::unordered_map<std::string, ErrorMessage> errorStore;
// Guards errorStore: shared for lookups, exclusive for changes. It is not recursive, so code that
// already holds it must not call the load or the sweep.
std::shared_mutex errorMutex;

namespace {

// A record that replaces one is linked here first and renamed into the store
// (where the file system has no anonymous files, it is written here whole), so
// a crash never leaves a half-written record behind. The load skips directories.
constexpr std::string_view kScratchDir = ".partial";

std::string recordPath(std::string_view hash) { return std::string(errorStoreDir) + "/" + std::string(hash); }

}  // namespace

std::string generateErrorHash(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Each byte gives two digits, high half first: 0xa3 becomes "a3". Eight bytes make the 16
    // characters.
    for (int i = 0; i < 8; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xf];
    }
    return out;
}

Json toJson(const ErrorMessage& record) {
    Json j = Json::object();
    j["zh_cn"] = record.ZhCN;
    j["en"] = record.En;
    j["details"] = record.Details;
    j["created"] = formatRFC3339Nano(record.Created);
    j["expire"] = formatRFC3339Nano(record.Expire);
    return j;
}

Result<ErrorMessage> decodeErrorMessage(std::string_view text) {
    // With exceptions turned off, bad input comes back as a discarded value, which the next line
    // tests.
    Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded()) return Error("invalid JSON");
    ErrorMessage record;
    // A bare JSON null decodes to an empty record, not to an error.
    if (root.is_null()) return record;
    if (!root.is_object()) return Error("the record is not a JSON object");
    for (const auto& [name, value] : root.items()) {
        // A null member counts as missing, whichever member it is.
        if (value.is_null()) continue;
        std::string* textField = name == "zh_cn" ? &record.ZhCN : name == "en" ? &record.En
                                 : name == "details"                           ? &record.Details
                                                                               : nullptr;
        WallTime* timeField = name == "created" ? &record.Created : name == "expire" ? &record.Expire : nullptr;
        if (!textField && !timeField) continue;
        // A known member of the wrong type rejects the whole record; unknown members were skipped
        // above, whatever their type.
        if (!value.is_string()) return Error("member \"" + name + "\" is not a string");
        if (textField) {
            *textField = value.get<std::string>();
        } else {
            auto t = parseRFC3339(value.get<std::string>());
            if (!t) return Error("member \"" + name + "\": bad time " + value.dump());
            *timeField = *t;
        }
    }
    return record;
}

// Each failure ends in a log line only, so the caller goes on with the copy it holds in memory.
void saveErrorToFile(const std::string& hash, const ErrorMessage& record) {
    auto fail = [&](const Error& err) { logf("保存错误文件 {} 失败: {}", hash, err.message()); };
    AtomicFilePlace place;
    place.dirPath = std::string(errorStoreDir);
    place.name = hash;
    place.scratchDirPath = joinPath(errorStoreDir, kScratchDir);
    // The scratch directory lies inside the store directory, so this one path covers both.
    if (auto err = makeDirectories(place.scratchDirPath, 0755)) return fail(*err);
    auto dir = openFolder(place.dirPath);
    if (!dir) return fail(dir.error());
    auto scratchDir = openFolder(place.scratchDirPath);
    if (!scratchDir) return fail(scratchDir.error());
    place.dir = std::move(*dir);
    place.scratchDir = std::move(*scratchDir);
    // Hash, process id and attempt number keep writers apart: process 4711 on attempt 3 uses
    // "<hash>.4711.3". The hash is captured by value because the callback moves away with the
    // place.
    place.scratchName = [hash](unsigned n) { return fmt::format("{}.{}.{}", hash, ::getpid(), n); };
    place.scratchAttempts = 1001;
    // A record file that exists keeps its mode.
    if (auto err = replaceFileContent(std::move(place), encodeJson(toJson(record)), 0644, true)) fail(*err);
}

void deleteErrorFile(const std::string& hash) {
    std::string path = recordPath(hash);
    // A file that is already gone is logged as a failure like any other; nothing is retried.
    if (::unlink(path.c_str()) != 0) {
        logf("删除错误文件 {} 失败: {}", hash, Error::fromErrno("remove", path, errno).message());
    }
}

void loadErrorStore(const WallTime& now) {
    std::string dir(errorStoreDir);
    if (auto err = makeDirectories(dir, 0755)) {
        logf("创建错误存储目录失败: {}", err->message());
        return;
    }
    // Names are gathered first, so the directory is no longer being read when expired files are
    // removed from it below.
    std::vector<std::string> names;
    {
        DIR* d = ::opendir(dir.c_str());
        if (!d) {
            logf("读取错误存储目录失败: {}", Error::fromErrno("open", dir, errno).message());
            return;
        }
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // must be zero beforehand.
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(std::move(name));
        }
        // Saved at once, because closedir may change errno.
        int e = errno;
        ::closedir(d);
        // A listing that broke off is dropped whole, so no record is loaded from it.
        if (e != 0) {
            logf("读取错误存储目录失败: {}", Error::fromErrno("readdirent", dir, e).message());
            return;
        }
    }
    // Sorting makes the order of loading and of the log lines independent of the file system.
    std::sort(names.begin(), names.end());

    // Scratch files of writes that never finished.
    std::string scratchDir = joinPath(dir, kScratchDir);
    // A scratch directory that cannot be opened, as when none exists yet, is passed over silently.
    if (DIR* d = ::opendir(scratchDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") ::unlink(joinPath(scratchDir, name).c_str());
        }
        ::closedir(d);
    }

    std::unique_lock lock(errorMutex);
    for (const auto& name : names) {
        std::string path = joinPath(dir, name);
        struct stat st {};
        // Skips the scratch directory among others. When stat itself fails, the read below is
        // tried anyway and reports the problem.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        auto content = readWholeFile(path);
        if (!content) {
            logf("读取错误文件 {} 失败: {}", name, content.error().message());
            continue;
        }
        auto record = decodeErrorMessage(*content);
        // A file that cannot be decoded stays on disk, and the load goes on with the next one.
        if (!record) {
            logf("解析错误文件 {} 失败: {}", name, record.error().message());
            continue;
        }
        // The comparison is strict: a record expiring exactly at now is not loaded, and its file
        // is removed.
        if (now.before(record->Expire)) {
            errorStore[name] = std::move(*record);
        } else {
            ::unlink(path.c_str());
        }
    }
    logf("已加载 {} 个错误信息", errorStore.size());
}

void InitErrorStore() { loadErrorStore(WallTime::now()); }

void sweepExpiredErrors(const WallTime& now) {
    std::unique_lock lock(errorMutex);
    for (auto it = errorStore.begin(); it != errorStore.end();) {
        if (it->second.Expire.before(now)) {
            // The key is copied because erase destroys it, and the file name is still needed
            // afterwards.
            std::string hash = it->first;
            // erase returns the following element, so the iterator is advanced by hand only in the
            // other branch.
            it = errorStore.erase(it);
            deleteErrorFile(hash);
        } else {
            ++it;
        }
    }
}

namespace {
[[noreturn]] void cleanupExpiredErrors() {
    // Nothing sets this signal, so the periodic run has no end.
    StopSignal never;
    runEvery(errorSweepPeriod, never, [] { sweepExpiredErrors(WallTime::now()); });
    std::terminate();  // the ticker never stops
}
}  // namespace

// Detached because nobody joins it: destroying a std::thread that is still joinable would
// terminate the process.
void StartCleanup() { std::thread(cleanupExpiredErrors).detach(); }

}  // namespace cratelens
