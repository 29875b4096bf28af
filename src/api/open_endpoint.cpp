/*
 * Binds the /api paths to their handlers and answers /api/open, which checks a path and replies
 * with the viewer address as JSON. The listing and job-start handlers also need settings, so they
 * are registered through lambdas that capture them by value; the others are registered directly.
 */
#include "api/api_routes.hpp"
#include "api/json_error.hpp"
#include "api/path_rules.hpp"
#include "common/log.hpp"
#include "errors/error_redirect.hpp"
#include "http/query.hpp"

namespace cratelens {

void SetupAPIRoutes(http::Router& engine, const ApiSettings& settings) {
    http::RouteGroup api(engine, "/api");
    api.get("/open", handleOpen);
    api.get("/list", [settings](http::Context& c) { handleList(c, settings); });
    api.get("/extract", handleExtract);
    api.get("/thumb", handleThumb);
    api.get("/picture", handlePicture);
    api.get("/error/:hash", handleError);
    api.get("/zip", handleZipFolder);
    api.handle("POST", "/zip", handleZipSelection);
    api.handle("POST", "/jobs", [settings](http::Context& c) { handleStartJob(c, settings.jobs); });
    api.get("/jobs/:id", handleJobStatus);
    api.handle("DELETE", "/jobs/:id", handleCancelJob);
}

// The platform's file manager hands a file over; the answer is the viewer's address.
void handleOpen(http::Context& c) {
    const std::string file = c.query("file");
    logf("收到网盘调用： {}", file);
    if (file.empty()) return ReturnJSONError(c, 400, "缺少文件参数", "Missing file parameter", "");
    if (!isSafePath(file))
        return ReturnJSONError(c, 400, "无效的文件路径", "Invalid file path", "路径包含非法字符或试图访问上级目录");
    Json j = Json::object();
    // isSafePath lets through characters such as '#', '%' and '=', which would change the meaning
    // of the address if they were not escaped.
    j["redirectUrl"] = "/viewer?file=" + http::queryEscape(file);
    j["success"] = true;
    (void)c.sendJson(200, j);  // a reply that fails closes its connection: nothing more to do
}

}  // namespace cratelens
