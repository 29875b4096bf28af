// Which handler a request reaches: the router's table (exact and ":param"
// routes, methods, the trailing "/" redirect) and the archive format chosen by
// the name's ending.
#include <gtest/gtest.h>

#include <string>

#include "delivery/archive_handler.hpp"
#include "http/router.hpp"
#include "support/recording_channel.hpp"

namespace {

using cratelens::http::Context;
using cratelens::http::Request;
using cratelens::http::Router;
using cratelens::testing::RecordingChannel;

// Holds the parts of a reply that the tests compare, copied out because the channel that recorded
// them ends with dispatch().
struct Dispatched {
    int status;
    std::string body;
    std::string location;
};

// Sends one request through the router without a socket: the request is filled in by hand, the
// context writes its reply into a recording channel, and what was recorded is returned. rawQuery
// is passed without its "?".
Dispatched dispatch(const Router& router, const std::string& method, const std::string& path,
                    const std::string& rawQuery = "") {
    Request req;
    req.method = method;
    req.path = path;
    // The "?" is added only for a non-empty query: "/api/ping/" with "a=1&b=2" gives the target
    // "/api/ping/?a=1&b=2", while an empty query leaves the bare path.
    req.target = path + (rawQuery.empty() ? "" : "?" + rawQuery);
    req.rawQuery = rawQuery;
    // Declared before the context that writes to it, so the channel outlives the context.
    RecordingChannel channel;
    Context c(std::move(req), channel);
    // The channel is read after both dispatch() and finish(), when the context has ended its
    // reply.
    router.dispatch(c);
    (void)c.finish();
    // An absent Location header becomes "", which lets a table row express "no redirect" as an
    // empty string.
    return {channel.status, channel.body, channel.headers.get("Location").value_or("")};
}

TEST(Router, RouteTable) {
    Router router;
    // Test routes: a reply that fails shows in the recorded reply.
    auto named = [](std::string name) {
        // The handler keeps its own copy of name, since the parameter is gone by the time a
        // request arrives. The ":" part appears only when the route captured a hash:
        // "/api/error/abc123" answers "error:abc123", "/api/ping" just "ping".
        return [name](Context& c) { (void)c.sendText(200, name + (c.param("hash").empty() ? "" : ":" + c.param("hash"))); };
    };
    router.get("/", named("root"));
    router.get("/api/ping", named("ping"));
    router.get("/api/error/:hash", named("error"));
    router.get("/dir/", named("dir-slash"));
    router.handle("POST", "/api/zip", named("zip-post"));
    // Echoing method and path shows that the not-found handler sees the request as it was sent,
    // with its trailing "/" or upper case intact.
    router.setNotFound([](Context& c) { (void)c.sendText(404, "nf " + c.method() + " " + c.path()); });

    // A null body means the body is not compared, as in the redirect rows. An empty location means
    // that no redirect target may be recorded.
    struct Case {
        const char* method;
        const char* path;
        const char* query;
        int status;
        const char* body;
        const char* location;
    };
    const Case cases[] = {
        {"GET", "/", "", 200, "root", ""},
        {"GET", "/api/ping", "", 200, "ping", ""},
        {"GET", "/api/error/abc123", "", 200, "error:abc123", ""},
        // a parameter is one whole, non-empty segment
        {"GET", "/api/error/", "", 404, "nf GET /api/error/", ""},
        {"GET", "/api/error/a/b", "", 404, "nf GET /api/error/a/b", ""},
        // only GET is registered: other methods reach the not-found handler
        {"POST", "/api/ping", "", 404, "nf POST /api/ping", ""},
        {"HEAD", "/api/ping", "", 404, "nf HEAD /api/ping", ""},
        // a registered path asked for with a trailing "/" is redirected, query kept
        {"GET", "/api/ping/", "", 301, nullptr, "/api/ping"},
        {"GET", "/api/ping/", "a=1&b=2", 301, nullptr, "/api/ping?a=1&b=2"},
        {"GET", "/api/error/x/", "", 301, nullptr, "/api/error/x"},
        {"POST", "/api/ping/", "", 404, "nf POST /api/ping/", ""},
        // a POST route answers POST only, and is never redirected
        {"POST", "/api/zip", "", 200, "zip-post", ""},
        {"GET", "/api/zip", "", 404, "nf GET /api/zip", ""},
        {"POST", "/api/zip/", "", 404, "nf POST /api/zip/", ""},
        // a route registered with its "/" matches only so; no redirect the other way
        {"GET", "/dir/", "", 200, "dir-slash", ""},
        {"GET", "/dir", "", 404, "nf GET /dir", ""},
        // matching is exact and case-sensitive
        {"GET", "/API/ping", "", 404, "nf GET /API/ping", ""},
        {"GET", "/api/pingx", "", 404, "nf GET /api/pingx", ""},
        {"GET", "//api/ping", "", 404, "nf GET //api/ping", ""},
    };
    for (const auto& tc : cases) {
        // The checks below are shared by all rows, so the trace is what names the failing one.
        SCOPED_TRACE(std::string(tc.method) + " " + tc.path + "?" + tc.query);
        Dispatched d = dispatch(router, tc.method, tc.path, tc.query);
        EXPECT_EQ(d.status, tc.status);
        // The null test must come first: comparing a std::string with a null pointer is undefined.
        if (tc.body) { EXPECT_EQ(d.body, tc.body); }
        EXPECT_EQ(d.location, tc.location);
    }
    // Routes are reported in the order they were registered, as method and pattern. The not-found
    // handler is no route and does not appear.
    EXPECT_EQ(router.routeTable(), (std::vector<std::string>{"GET /", "GET /api/ping", "GET /api/error/:hash", "GET /dir/", "POST /api/zip"}));
}

TEST(Router, WithoutANotFoundHandlerAnswersPlain404AndQuickRoutesAreKnown) {
    Router router;
    // A quick route answers a GET like an ordinary one; it differs in what isQuick() reports.
    router.getQuick("/api/ping", [](Context& c) { (void)c.sendText(200, "pong"); });
    router.get("/slow", [](Context& c) { (void)c.sendText(200, "slow"); });
    Dispatched d = dispatch(router, "GET", "/nothing");
    EXPECT_EQ(d.status, 404);
    EXPECT_EQ(d.body, "404 page not found");
    EXPECT_EQ(dispatch(router, "GET", "/api/ping").body, "pong");
    // isQuick() needs both method and path to fit: another method, an added "/" or a route
    // registered with plain get() gives false.
    EXPECT_TRUE(router.isQuick("GET", "/api/ping"));
    EXPECT_FALSE(router.isQuick("POST", "/api/ping"));
    EXPECT_FALSE(router.isQuick("GET", "/api/ping/"));
    EXPECT_FALSE(router.isQuick("GET", "/slow"));
}

// GET and DELETE share one pattern here, so each handler answers with its own word and the body
// tells which of them ran.
TEST(Router, RoutesOfOtherMethodsMatchOnlyTheirMethod) {
    Router router;
    router.get("/api/jobs/:id", [](Context& c) { (void)c.sendText(200, "status " + c.param("id")); });
    router.handle("POST", "/api/jobs", [](Context& c) { (void)c.sendText(202, "started"); });
    router.handle("DELETE", "/api/jobs/:id", [](Context& c) { (void)c.sendText(200, "cancel " + c.param("id")); });
    EXPECT_EQ(dispatch(router, "POST", "/api/jobs").body, "started");
    EXPECT_EQ(dispatch(router, "GET", "/api/jobs/7").body, "status 7");
    EXPECT_EQ(dispatch(router, "DELETE", "/api/jobs/7").body, "cancel 7");
    // A path known under another method still gives 404, not 405.
    EXPECT_EQ(dispatch(router, "GET", "/api/jobs").status, 404);
    EXPECT_EQ(dispatch(router, "PUT", "/api/jobs/7").status, 404);
    EXPECT_EQ(dispatch(router, "POST", "/api/jobs/").status, 404);  // no redirect for other methods
    EXPECT_EQ(router.routeTable(),
              (std::vector<std::string>{"GET /api/jobs/:id", "POST /api/jobs", "DELETE /api/jobs/:id"}));
}

TEST(HandlerForName, ChoosesByTheLowerCasedEnding) {
    using namespace cratelens;
    // The expected value is a handler's address, so the test relies on each accessor returning the
    // same object on every call. A null pointer means that no handler takes the name.
    struct Case {
        const char* name;
        ArchiveHandler* expected;
    };
    // The longer ending wins: "a.tar.gz" goes to the tar.gz handler although it also ends in
    // ".gz", while "a.gz" goes to plain gzip. The dot belongs to the ending, so "zip" alone
    // matches nothing.
    const Case cases[] = {
        {"a.zip", &zipHandler()},
        {"dir.zip/A.ZIP", &zipHandler()},
        {"a.tar.gz", &tarGzHandler()},
        {"a.TAR.GZ", &tarGzHandler()},
        {"a.tgz", &tarGzHandler()},
        {"a.TgZ", &tarGzHandler()},
        {"a.gz", &gzipHandler()},
        {"a.tar.GZ", &tarGzHandler()},
        {"a.7z", &sevenZipHandler()},
        {"a.7Z", &sevenZipHandler()},
        {"a.rar", &rarHandler()},
        {"a.RAR", &rarHandler()},
        {".zip", &zipHandler()},
        // U+0130 (capital I with dot) lower-cases to "i", U+212A (Kelvin sign) to "k"
        {"a.Z\u0130P", &zipHandler()},
        {"a.z\u0130p", &zipHandler()},
        {"\u212A.zip", &zipHandler()},
        {"a.\u212Azip", nullptr},  // "a.kzip"
        // other look-alikes stay what they are
        {"a.z\u0131p", nullptr},      // dotless i
        {"a.\uFF5Aip", nullptr},      // full-width z
        {"a.z\xC4", nullptr},         // a cut UTF-8 sequence is not a letter
        {"a.zip.txt", nullptr},
        {"a.tar", &tarHandler()},
        {"a.CBT", &tarHandler()},
        {"a.tar.bz2", &tarBzip2Handler()},
        {"a.tbz2", &tarBzip2Handler()},
        {"a.tbz", &tarBzip2Handler()},
        {"a.tar.xz", &tarXzHandler()},
        {"a.TXZ", &tarXzHandler()},
        {"a.tar.zst", &tarZstdHandler()},
        {"a.tzst", &tarZstdHandler()},
        {"a.bz2", &bzip2Handler()},
        {"a.txt.xz", &xzHandler()},
        {"a.zst", &zstdHandler()},
        {"a.cbz", &zipHandler()},
        {"a.CBR", &rarHandler()},
        {"a.cb7", &sevenZipHandler()},
        {"a.tar.lz", nullptr},
        {"a.iso", nullptr},
        {"zip", nullptr},
        {"a.gzip", nullptr},
        {"", nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(handlerForName(tc.name), tc.expected);
    }
}

}  // namespace
