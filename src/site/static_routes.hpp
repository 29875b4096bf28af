#pragma once
#include <string>

#include "http/context.hpp"
#include "http/router.hpp"

namespace cratelens {

// Ping, the start page, the development test routes, and the not-found handler
// that serves the front-end's files (and its index page for its own addresses).
void SetupStaticRoutes(http::Router& engine);

// The folder the front-end's files lie in; every file served is resolved beneath it.
std::string staticRoot();

// Answers with the file at filePath: caching validators, 304 rules, streamed body.
void serveStaticFile(http::Context& c, const std::string& filePath);

// Content type of a front-end file by its extension.
std::string staticContentType(const std::string& filePath);

}  // namespace cratelens
