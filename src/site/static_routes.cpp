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
    if (path.starts_with("/api")) {
        Json j = Json::object();
        j["error"] = "API route not found";
        (void)c.sendJson(404, j);  // a reply that fails closes its connection: nothing more to do
        return;
    }
    // Rooted and cleaned, ".." stops at the root and never leaves "static".
    std::string rel = cleanPath(path.starts_with('/') ? path : "/" + path).substr(1);
    std::string candidate = joinPath(staticRoot(), rel);
    auto st = statBeneath(rootedUnder(staticRoot(), candidate));
    if (!st || S_ISDIR(st->st_mode)) candidate = joinPath(staticRoot(), "index.html");
    serveStaticFile(c, candidate);
    // A reply that fails closes its connection: nothing more to do.
    if (!c.began() && c.status() == 404) (void)c.send(404, "text/plain", "404 page not found");
}

}  // namespace

std::string staticRoot() { return joinPath(frontendRoot(), "static"); }

void SetupStaticRoutes(http::Router& engine) {
    // A reply that fails closes its connection: nothing more to do.
    engine.getQuick("/api/ping", [](http::Context& c) { (void)c.sendText(200, "Cratelens Server is Ready."); });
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
