#include "site/static_routes.hpp"

#include <sys/stat.h>

#include "common/beneath.hpp"
#include "common/path.hpp"
#include "common/run_mode.hpp"
#include "errors/error_redirect.hpp"

namespace cratelens {

namespace {

void handleNotFound(http::Context& c) {
    const std::string& path = c.path();
    // A NUL would end the name at the system call while the rest still chose
    // the content type ("/app.css%00.html" served the CSS as HTML).
    if (path.find('\0') != std::string::npos) {
        if (path.starts_with("/api")) {
            Json j = Json::object();
            j["error"] = "Invalid request path";
            c.sendJson(400, j);
        } else {
            c.send(400, "text/plain", "400 bad request");
        }
        return;
    }
    if (path.starts_with("/api")) {
        Json j = Json::object();
        j["error"] = "API route not found";
        c.sendJson(404, j);
        return;
    }
    // Rooted and cleaned, ".." stops at the root and never leaves "static".
    std::string rel = cleanPath(path.starts_with('/') ? path : "/" + path).substr(1);
    std::string candidate = joinPath(staticRoot(), rel);
    auto st = statBeneath(rootedUnder(staticRoot(), candidate));
    if (!st || S_ISDIR(st->st_mode)) candidate = joinPath(staticRoot(), "index.html");
    serveStaticFile(c, candidate);
    if (!c.began() && c.status() == 404) c.send(404, "text/plain", "404 page not found");
}

}  // namespace

std::string staticRoot() { return joinPath(frontendRoot(), "static"); }

void SetupStaticRoutes(http::Router& engine) {
    engine.getQuick("/api/ping", [](http::Context& c) { c.sendText(200, "Cratelens Server is Ready."); });
    if (IsDev) {
        engine.get("/api/fast-err-test", [](http::Context& c) {
            RedirectWithError(c, "这是一个测试错误", "This is a test error",
                              "调试端点 /fast-err-test 触发的测试错误\nTest error triggered by debug endpoint /fast-err-test");
        });
        engine.get("/api/test", [](http::Context& c) { serveStaticFile(c, joinPath("./content/", "static", "test.html")); });
    }
    engine.get("/", [](http::Context& c) { serveStaticFile(c, joinPath(staticRoot(), "index.html")); });
    engine.setNotFound(handleNotFound);
}

}  // namespace cratelens
