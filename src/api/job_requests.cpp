// The extraction job routes: start, status, cancel.
#include "api/api_routes.hpp"
#include "api/archive_password_header.hpp"
#include "api/cross_site.hpp"
#include "api/json_error.hpp"
#include "api/path_rules.hpp"
#include "archive/formats.hpp"
#include "common/beneath.hpp"
#include "common/run_mode.hpp"
#include "delivery/extraction.hpp"
#include "jobs/job_registry.hpp"

namespace cratelens {

namespace {

// Paths in one request, and the bytes of one path: beyond these a request is refused.
constexpr size_t kMaxPaths = 100'000;
constexpr size_t kMaxPathBytes = 4096;

// Every key is present in every state, so the page can read them without testing: an empty folder
// and a missing error are sent as null. The skipped count travels beside the list as its own
// number.
Json snapshotJson(const JobSnapshot& s) {
    Json j = Json::object();
    j["state"] = std::string(jobStateName(s.state));
    j["entriesDone"] = s.entriesDone;
    j["entriesTotal"] = s.entriesTotal;
    j["bytesDone"] = s.bytesDone;
    j["bytesTotal"] = s.bytesTotal;
    j["current"] = s.current;
    j["folder"] = s.folder.empty() ? Json() : Json(s.folder);
    Json skipped = Json::array();
    for (const auto& k : s.skipped) skipped.push_back(Json{{"path", k.path}, {"reason", k.reason}});
    j["skipped"] = std::move(skipped);
    j["skippedCount"] = s.skippedCount;
    if (s.error) {
        Json e = Json::object();
        e["details"] = s.error->details;
        e["enError"] = s.error->en;
        e["error"] = s.error->zh;
        j["error"] = std::move(e);
    } else {
        j["error"] = nullptr;
    }
    return j;
}

void jobNotFound(http::Context& c) {
    ReturnJSONError(c, 404, "任务不存在", "Job not found", "id: " + c.param("id"));
}

}  // namespace

// Checks everything it can before the job exists: origin, body, archive path, entry paths, format,
// password and finally the file itself. Each failed check answers and returns. The 202 carries
// only the id, with which the client then asks for the status or cancels.
void handleStartJob(http::Context& c, const ExtractionLimits& limits) {
    // A job writes into the user's folders: only the service's own pages may start one.
    if (refuseCrossSiteWrite(c)) return;
    // Parsing without exceptions: malformed JSON comes back as a discarded value, which the next
    // test turns into a 400.
    Json body = Json::parse(c.request().body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("archive") || !body["archive"].is_string())
        return ReturnJSONError(c, 400, "请求内容无效", "Invalid request body",
                               "需要 JSON: {\"archive\": 路径, \"paths\": [条目路径]}");
    const std::string archive = body["archive"].get<std::string>();
    if (!isSafePath(archive))
        return ReturnJSONError(c, 400, "无效的压缩包路径", "Invalid archive path", "路径包含非法字符或试图访问上级目录");
    std::vector<std::string> paths;
    // A missing "paths", a null and an empty array all leave the list empty, and none of them is
    // an error here.
    if (body.contains("paths") && !body["paths"].is_null()) {
        const Json& list = body["paths"];
        // The number of paths is checked before the loop, so an oversized list is refused without
        // copying any of it.
        bool valid = list.is_array() && list.size() <= kMaxPaths;
        if (valid)
            for (const auto& p : list) {
                // The type must be tested first, because get_ref throws on a value that is not a
                // string. A path of 4096 bytes passes, one of 4097 does not.
                if (!p.is_string() || p.get_ref<const std::string&>().empty() ||
                    p.get_ref<const std::string&>().size() > kMaxPathBytes) {
                    // One bad path refuses the whole request; it is not skipped, so a job never
                    // starts with fewer paths than were asked for.
                    valid = false;
                    break;
                }
                paths.push_back(p.get<std::string>());
            }
        if (!valid)
            return ReturnJSONError(c, 400, "无效的条目路径", "Invalid entry paths",
                                   "paths 必须是非空字符串的数组 (paths must be an array of non-empty strings)");
    }
    ArchiveFormat* format = formatForName(archive);
    if (!format) return ReturnUnsupportedArchiveFormat(c);
    ExtractionRequest request;
    request.archive = LocatedArchive::under(archivesRoot(), archive);
    if (!takeArchivePassword(c, request.archive)) return;
    // Looked up through the rooted form of the path. A folder or other non-regular file is
    // answered like a missing archive, before a job is spent on it.
    auto st = statBeneath(request.archive.rooted());
    if (!st || !S_ISREG(st->st_mode))
        return ReturnJSONError(c, 404, "压缩包不存在", "Archive not found", "压缩包: " + request.archive.diskPath);
    request.format = format;
    request.paths = std::move(paths);
    request.limits = limits;
    request.floor = extractionFreeSpaceFloor();
    // The request is moved into the registry and must not be used after this; the reply below
    // takes the cap from limits instead.
    auto id = JobRegistry::shared().start(std::move(request));
    if (!id)
        return ReturnJSONError(c, 429, "正在运行的解压任务过多", "Too many extraction jobs running",
                               "最多同时运行 " + std::to_string(limits.maxRunning) + " 个 (at most " +
                                   std::to_string(limits.maxRunning) + " at once)");
    Json j = Json::object();
    j["id"] = *id;
    (void)c.sendJson(202, j);  // a reply that fails closes its connection: nothing more to do
}

// Only reads the job, so it has no cross-site check, unlike starting and cancelling.
void handleJobStatus(http::Context& c) {
    auto job = JobRegistry::shared().find(c.param("id"));
    if (!job) return jobNotFound(c);
    (void)c.sendJson(200, snapshotJson(job->snapshot()));
}

void handleCancelJob(http::Context& c) {
    if (refuseCrossSiteWrite(c)) return;
    auto job = JobRegistry::shared().find(c.param("id"));
    if (!job) return jobNotFound(c);
    // The snapshot is taken after the cancel call, so the reply shows the job as it stands then,
    // not as it was before.
    job->cancel();
    (void)c.sendJson(200, snapshotJson(job->snapshot()));
}

}  // namespace cratelens
