/*
 * Decides whether a request that writes came from a page of this service, and answers it if not.
 * crossSiteRefusal only judges the headers and words the reason; refuseCrossSiteWrite logs it and
 * sends the 403, and its true tells the handler to stop. Origin and Host are both brought into the
 * same Origin form by parseAuthority, so that they can be compared field by field.
 */
#include "api/cross_site.hpp"

#include "api/json_error.hpp"
#include "common/ascii.hpp"
#include "common/log.hpp"

namespace cratelens {

namespace {

// Header values echoed in the details are cut to this length.
constexpr std::size_t kEchoLimit = 200;

// Equality compares the fields as they are, so both sides must be built by parseAuthority, which
// lowers the host and fills in the port.
struct Origin {
    std::string scheme;
    std::string host;  // lower case; an IPv6 address keeps its brackets
    unsigned port = 0;
    bool operator==(const Origin&) const = default;
};

std::optional<unsigned> parsePort(std::string_view digits) {
    // Five digits at most keep the sum far from overflow; "99999" gets through here and fails the
    // range check at the end.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(ch - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    return port;
}

// "host", "host:port", "[v6]" or "[v6]:port", as in a Host header or after an origin's "//".
std::optional<Origin> parseAuthority(std::string_view scheme, std::string_view authority) {
    Origin o;
    o.scheme = std::string(scheme);
    // The default port makes "example.com" and "example.com:80" equal under http.
    o.port = scheme == "https" ? 443 : 80;
    std::size_t hostEnd = authority.size();
    // The colons inside brackets belong to the address: "[::1]:8080" gives the host "[::1]" and
    // leaves ":8080" as the rest.
    if (authority.starts_with('[')) {
        hostEnd = authority.find(']');
        if (hostEnd == std::string_view::npos) return std::nullopt;
        ++hostEnd;
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        hostEnd = colon;
    }
    o.host = toLowerAscii(authority.substr(0, hostEnd));
    if (o.host.empty()) return std::nullopt;
    std::string_view rest = authority.substr(hostEnd);
    if (!rest.empty()) {
        // Only a port may follow the host, so "[::1]x" is refused.
        if (rest[0] != ':') return std::nullopt;
        auto port = parsePort(rest.substr(1));
        if (!port) return std::nullopt;
        o.port = *port;
    }
    return o;
}

// A serialized origin: "scheme://host[:port]", nothing after it.
std::optional<Origin> parseOrigin(std::string_view text) {
    // The opaque origin "null" has no "://" and ends here, which the caller treats as a foreign
    // origin.
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    const std::string scheme = toLowerAscii(text.substr(0, sep));
    std::string_view authority = text.substr(sep + 3);
    if (authority.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
    return parseAuthority(scheme, authority);
}

std::string echo(std::string_view value) {
    return std::string(value.substr(0, kEchoLimit)) + (value.size() > kEchoLimit ? "…" : "");
}

}  // namespace

std::optional<std::string> crossSiteRefusal(const http::Headers& requestHeaders) {
    // A value of "same-origin" or "none" does not settle the matter: an Origin header, if there is
    // one, must still match.
    if (auto site = requestHeaders.get("Sec-Fetch-Site"); site && *site != "same-origin" && *site != "none") {
        return "请求来自其他来源的页面 (Sec-Fetch-Site: " + echo(*site) +
               ")\nThe request came from a page of another origin (Sec-Fetch-Site: " + echo(*site) + ")";
    }
    auto origin = requestHeaders.get("Origin");
    if (!origin) return std::nullopt;
    const auto host = requestHeaders.get("Host");
    const auto own = host ? parseAuthority("http", *host) : std::nullopt;
    const auto theirs = parseOrigin(*origin);
    // A header that is missing or cannot be parsed on either side counts as a difference, so doubt
    // leads to refusal.
    if (own && theirs && *own == *theirs) return std::nullopt;
    const std::string ownText = host ? "http://" + echo(*host) : "(no Host header)";
    return "请求的来源 " + echo(*origin) + " 不是本服务的地址 " + ownText + "\nThe request's origin " + echo(*origin) +
           " is not this service's own origin " + ownText;
}

bool refuseCrossSiteWrite(http::Context& c) {
    auto why = crossSiteRefusal(c.request().headers);
    if (!why) return false;
    logf("拒绝跨站请求： {} {}", c.method(), c.request().target.substr(0, kEchoLimit));
    ReturnJSONError(c, 403, "拒绝跨站请求", "Cross-site request refused", *why);
    return true;
}

}  // namespace cratelens
