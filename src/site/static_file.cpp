#include <sys/stat.h>

#include <ctime>
#include <fmt/format.h>

#include "common/beneath.hpp"
#include "common/file.hpp"
#include "common/time.hpp"
#include "site/site_policy.hpp"
#include "site/static_routes.hpp"

namespace cratelens {

void serveStaticFile(http::Context& c, const std::string& filePath) {
    // Every answer about a front-end file, 304 and 404 included, carries the page policy.
    setSitePolicyHeaders(c);
    // Resolved beneath the front-end's folder: a link that leaves it is "not found".
    const RootedPath rooted = rootedUnder(staticRoot(), filePath);
    auto looked = statBeneath(rooted);
    if (!looked) {
        c.setStatus(looked.error().isNotFound() ? 404 : 500);
        return;
    }
    const struct stat st = *looked;
    if (S_ISDIR(st.st_mode)) {
        c.setStatus(404);
        return;
    }
    const std::string etag = fmt::format("\"{:x}-{:x}\"", static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                                         static_cast<std::uint64_t>(st.st_size));
    const std::string lastModified = formatHttpDate(st.st_mtim.tv_sec);
    auto notModified = [&] {
        c.setHeader("ETag", etag);
        c.setHeader("Cache-Control", "public, max-age=3600");
        c.setHeader("Last-Modified", lastModified);
        (void)c.sendEmpty(304);  // a reply that fails closes its connection: nothing more to do
    };
    if (auto inm = c.header("If-None-Match"); inm && *inm == etag) return notModified();
    if (auto ims = c.header("If-Modified-Since")) {
        if (auto since = parseHttpDate(*ims)) {
            // Full precision: a fraction of a second past the date counts as later.
            bool later = st.st_mtim.tv_sec > *since || (st.st_mtim.tv_sec == *since && st.st_mtim.tv_nsec > 0);
            if (!later) return notModified();
        }
    }
    c.setHeader("ETag", etag);
    c.setHeader("Cache-Control", "public, max-age=3600");
    c.setHeader("Last-Modified", lastModified);
    c.setHeader("Accept-Ranges", "bytes");
    c.setHeader("Content-Type", staticContentType(filePath));
    auto file = safeOpenFileBeneath(rooted);
    if (!file) {
        c.setStatus(500);
        return;
    }
    c.setHeader("Content-Length", std::to_string(st.st_size));
    c.setStatus(200);
    if (c.writeFile(file->fd(), 0, static_cast<std::uint64_t>(st.st_size))) c.abort();
}

}  // namespace cratelens
