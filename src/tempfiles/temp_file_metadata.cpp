// The metadata file: the manager's table saved after a quiet spell of five
// seconds, through a scratch file renamed into place, and read back at start-up.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "common/log.hpp"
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

Status TempFileManager::loadMetadata() {
    auto content = readWholeFile(metadataPath);
    if (!content) {
        if (content.error().isNotFound()) return Ok;
        return content.error();
    }
    auto table = decodeTempFileTable(*content);
    if (!table) return table.error();
    for (auto it = table->begin(); it != table->end();) {
        struct stat st {};
        if (::stat(it->first.c_str(), &st) != 0 && errno == ENOENT) {
            it = table->erase(it);
        } else {
            ++it;
        }
    }
    metadata = std::move(*table);
    return Ok;
}

void TempFileManager::scheduleMetadataSave() {
    // The caller holds mu for writing, which guards the timers.
    if (saveTimer && !saveTimer->stop()) firedTimers_.push_back(std::move(saveTimer));
    saveTimer.reset();  // stopped in time: its thread ends at once
    std::erase_if(firedTimers_, [](const auto& t) { return t->done(); });
    saveTimer = std::make_unique<OneShotTimer>(timing_.saveDelay, [this] { saveMetadata(); });
}

void TempFileManager::saveMetadata() {
    std::lock_guard serial(saveMu_);
    std::shared_lock lock(mu);
    std::string bytes = encodeTempFileTable(metadata);
    std::string tmpPath = metadataPath + ".tmp";
    auto file = File::open(tmpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!file) {
        logf("保存元数据失败: {}", file.error().message());
        return;
    }
    if (auto err = file->writeAll(bytes)) {
        logf("保存元数据失败: {}", err->message());
        return;
    }
    if (auto err = file->close()) {
        logf("保存元数据失败: {}", err->message());
        return;
    }
    if (::rename(tmpPath.c_str(), metadataPath.c_str()) != 0) {
        logf("重命名元数据文件失败: {}", Error::fromErrno("rename", tmpPath + " " + metadataPath, errno).message());
    }
}

void TempFileManager::startSaveRoutine() {
    if (stopCleanup.wait() == StopSignal::Outcome::Delivered) saveMetadata();
}

}  // namespace cratelens
