#pragma once
// Routes on the decoded path: exact GET routes, routes with ":name" segments, a
// not-found handler for everything else (any method), and the 301 redirect of a
// registered GET path asked for with a trailing "/".
#include <functional>
#include <string>
#include <vector>

#include "http/context.hpp"

namespace cratelens::http {

using Handler = std::function<void(Context&)>;

class Router {
public:
    void get(std::string pattern, Handler handler);
    // A route for another method (POST, DELETE); no trailing-"/" redirect.
    void handle(std::string method, std::string pattern, Handler handler);
    // A route whose handler never blocks and sends a small whole reply (the
    // readiness ping): the server may run it on its event loop, so it answers
    // at once however busy the handler threads are.
    void getQuick(std::string pattern, Handler handler);
    // Whether a GET of this decoded path reaches a quick route.
    bool isQuick(std::string_view method, const std::string& path) const;
    void setNotFound(Handler handler) { notFound_ = std::move(handler); }
    // Runs the matching handler on the request.
    void dispatch(Context& c) const;
    // "METHOD pattern" of every route, in registration order.
    std::vector<std::string> routeTable() const;

private:
    struct Route {
        std::string pattern;
        std::vector<std::string> segments;
        Handler handler;
        bool quick = false;
        std::string method = "GET";
    };
    const Route* match(const std::string& path, Context* c, std::string_view method = "GET") const;

    std::vector<Route> routes_;
    Handler notFound_;
    bool anyQuick_ = false;
};

// A prefix under which routes are registered ("/api").
class RouteGroup {
public:
    RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
    void get(const std::string& pattern, Handler handler) { router_.get(prefix_ + pattern, std::move(handler)); }
    void handle(std::string method, const std::string& pattern, Handler handler) {
        router_.handle(std::move(method), prefix_ + pattern, std::move(handler));
    }

private:
    Router& router_;
    std::string prefix_;
};

}  // namespace cratelens::http
