/*
 * Keeps a failure in the in-memory store and on disk, then sends the browser to a page whose
 * address carries the record's hash. The lookup handler reads only memory and answers 404 for a
 * hash it does not find.
 */
#include "errors/error_redirect.hpp"

#include <mutex>

#include "errors/error_store.hpp"

namespace cratelens {

void RedirectWithError(http::Context& c, const std::string& zhCN, const std::string& en, const std::string& details) {
    WallTime now = WallTime::now();
    // The time in nanoseconds is hashed too, so the same message raised twice gets two records.
    std::string hash = generateErrorHash(zhCN + en + formatRFC3339Nano(now));
    ErrorMessage record{zhCN, en, details, now, now.plus(errorExpireTime).inLocalZone()};
    {
        std::unique_lock lock(errorMutex);
        errorStore[hash] = record;
    }
    // Written after the lock is released, so lookups do not wait for the disk.
    saveErrorToFile(hash, record);
    (void)c.redirect(302, "/?err=" + hash);
}

void handleError(http::Context& c) {
    std::string hash = c.param("hash");
    std::optional<ErrorMessage> record;
    {
        std::shared_lock lock(errorMutex);
        auto it = errorStore.find(hash);
        if (it != errorStore.end()) record = it->second;
    }
    if (!record) {
        Json j = Json::object();
        j["error"] = "error not found or expired";
        (void)c.sendJson(404, j);
        return;
    }
    (void)c.sendJson(200, toJson(*record));
}

}  // namespace cratelens
