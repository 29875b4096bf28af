/*
 * Finds the handler for a request by comparing its path, cut at each "/", with the registered
 * patterns. Routes are tried in registration order and the first that fits wins, so a fixed path
 * must be registered before a ":name" pattern that also covers it. dispatch, isQuick and the
 * redirect check share match; only dispatch passes a Context to receive the parameters.
 */
#include "http/router.hpp"

namespace cratelens::http {

namespace {

std::vector<std::string> splitSegments(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    // The loop ends after a final "/" without a segment for it; the extra "" makes "/a/" three
    // segments and "/a" two, so they do not match each other.
    if (!path.empty() && path.back() == '/') out.push_back("");
    return out;
}

}  // namespace

void Router::get(std::string pattern, Handler handler) {
    Route r;
    r.segments = splitSegments(pattern);
    r.pattern = std::move(pattern);
    r.handler = std::move(handler);
    routes_.push_back(std::move(r));
}

void Router::handle(std::string method, std::string pattern, Handler handler) {
    get(std::move(pattern), std::move(handler));
    // get has just appended the route, so back() is the one to change.
    routes_.back().method = std::move(method);
}

void Router::getQuick(std::string pattern, Handler handler) {
    get(std::move(pattern), std::move(handler));
    routes_.back().quick = true;
    anyQuick_ = true;
}

bool Router::isQuick(std::string_view method, const std::string& path) const {
    if (!anyQuick_ || method != "GET") return false;
    // Matching in the same order as dispatch keeps a quick route hidden behind an earlier one from
    // counting as quick.
    const Route* r = match(path, nullptr);
    return r && r->quick;
}

const Router::Route* Router::match(const std::string& path, Context* c, std::string_view method) const {
    auto segs = splitSegments(path);
    for (const auto& r : routes_) {
        if (r.method != method || r.segments.size() != segs.size()) continue;
        bool ok = true;
        for (size_t i = 0; i < segs.size() && ok; ++i) {
            const auto& p = r.segments[i];
            if (!p.empty() && p[0] == ':') {
                ok = !segs[i].empty();
            } else {
                ok = p == segs[i];
            }
        }
        if (!ok) continue;
        if (c) {
            // Parameters are set only after every segment fits, so a route that fails midway
            // leaves none behind.
            for (size_t i = 0; i < segs.size(); ++i)
                if (!r.segments[i].empty() && r.segments[i][0] == ':') c->setParam(r.segments[i].substr(1), segs[i]);
        }
        return &r;
    }
    return nullptr;
}

void Router::dispatch(Context& c) const {
    const std::string& path = c.path();
    if (c.method() == "GET") {
        if (const Route* r = match(path, &c)) {
            r->handler(c);
            return;
        }
        // The size check keeps "/" itself from being cut to an empty path.
        if (path.size() > 1 && path.back() == '/' && match(path.substr(0, path.size() - 1), nullptr)) {
            std::string location = path.substr(0, path.size() - 1);
            if (!c.request().rawQuery.empty()) location += "?" + c.request().rawQuery;
            (void)c.redirect(301, location);  // a reply that fails closes its connection: nothing more to do
            return;
        }
    } else if (const Route* r = match(path, &c, c.method())) {
        r->handler(c);
        return;
    }
    if (notFound_) {
        notFound_(c);
    } else {
        (void)c.sendText(404, "404 page not found");  // a reply that fails closes its connection: nothing more to do
    }
}

std::vector<std::string> Router::routeTable() const {
    std::vector<std::string> out;
    for (const auto& r : routes_) out.push_back(r.method + " " + r.pattern);
    return out;
}

}  // namespace cratelens::http
