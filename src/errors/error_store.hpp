#pragma once
// The store of bilingual error messages: kept in memory under a short hash and
// in one file per record in ./error_store, each for 24 hours.
#include <chrono>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace cratelens {

struct ErrorMessage {
    std::string ZhCN;
    std::string En;
    std::string Details;
    WallTime Created;
    WallTime Expire;
};

inline constexpr std::chrono::hours errorExpireTime{24};
inline constexpr std::chrono::seconds errorSweepPeriod{60};
inline constexpr std::string_view errorStoreDir = "./error_store";

extern std::unordered_map<std::string, ErrorMessage> errorStore;
extern std::shared_mutex errorMutex;

// First 16 lower-case hex characters of the SHA-256 of text.
std::string generateErrorHash(std::string_view text);
void InitErrorStore();
void StartCleanup();
void saveErrorToFile(const std::string& hash, const ErrorMessage& record);
void deleteErrorFile(const std::string& hash);

// The load and the sweep at a given instant (the start-up and the ticker use now).
void loadErrorStore(const WallTime& now);
void sweepExpiredErrors(const WallTime& now);

// The record's JSON form: zh_cn, en, details, created, expire.
Json toJson(const ErrorMessage& record);
// Missing members stay empty or at the zero time; other members are ignored.
Result<ErrorMessage> decodeErrorMessage(std::string_view text);

}  // namespace cratelens
