#pragma once
// The check in front of every request that writes or starts work on the user's
// behalf: it must come from a page of this service's own origin. Another site,
// or another application of the platform on another port of the same host,
// cannot make the browser send it. A request that carries neither
// Sec-Fetch-Site nor Origin (curl, the platform's server-side calls) goes on.
#include <optional>
#include <string>

#include "http/context.hpp"

namespace cratelens {

// Why the request is refused as coming from another origin (the bilingual
// details of the reply), or nothing when it may go on: refused when
// Sec-Fetch-Site is present and neither "same-origin" nor "none", or when an
// Origin header (also "null") differs from http://HOST (the Host header, port 80
// when it names none) in scheme, host or port.
std::optional<std::string> crossSiteRefusal(const http::Headers& requestHeaders);

// Answers a refused request with 403 and the bilingual error, and gives true;
// gives false, having sent nothing, when the request may go on.
bool refuseCrossSiteWrite(http::Context& c);

}  // namespace cratelens
