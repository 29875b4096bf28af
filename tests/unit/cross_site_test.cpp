// Which writes the cross-site check lets through: Sec-Fetch-Site and Origin
// against the request's own http://HOST, and the 403 reply of a refused one.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/cross_site.hpp"
#include "common/json.hpp"
#include "support/recording_channel.hpp"

namespace {

using cratelens::crossSiteRefusal;
using cratelens::http::Headers;

// For site and origin, null and "" are different cases: null leaves the header out, which can
// pass, while an empty value is sent and refused.
struct Case {
    const char* what;
    const char* host;      // nullptr: no such header
    const char* site;
    const char* origin;
    bool refused;
};

TEST(CrossSite, WhoMayWrite) {
    const Case cases[] = {
        {"no headers at all (curl, server-side calls)", "127.0.0.1:8888", nullptr, nullptr, false},
        {"no headers and no Host", nullptr, nullptr, nullptr, false},
        {"same-origin fetch", "127.0.0.1:8888", "same-origin", "http://127.0.0.1:8888", false},
        {"same-origin, no Origin", "127.0.0.1:8888", "same-origin", nullptr, false},
        {"typed into the address bar", "127.0.0.1:8888", "none", nullptr, false},
        {"same-site: another app on another port", "127.0.0.1:8888", "same-site", nullptr, true},
        {"cross-site", "127.0.0.1:8888", "cross-site", nullptr, true},
        {"unknown Sec-Fetch-Site value", "127.0.0.1:8888", "Same-Origin", nullptr, true},
        {"empty Sec-Fetch-Site", "127.0.0.1:8888", "", nullptr, true},
        {"Sec-Fetch-Site alone decides when it refuses", "127.0.0.1:8888", "cross-site", "http://127.0.0.1:8888", true},
        {"Origin decides when it differs", "127.0.0.1:8888", "same-origin", "http://127.0.0.1:9999", true},
        {"Origin only, same", "127.0.0.1:8888", nullptr, "http://127.0.0.1:8888", false},
        {"Origin in other letter case", "Cloud.Local:8888", nullptr, "HTTP://cloud.local:8888", false},
        {"Origin on another port", "127.0.0.1:8888", nullptr, "http://127.0.0.1:9999", true},
        {"Origin without a port against :8888", "127.0.0.1:8888", nullptr, "http://127.0.0.1", true},
        {"Origin on another host", "127.0.0.1:8888", nullptr, "http://localhost:8888", true},
        {"Origin with https", "127.0.0.1:8888", nullptr, "https://127.0.0.1:8888", true},
        {"Origin null", "127.0.0.1:8888", nullptr, "null", true},
        {"empty Origin", "127.0.0.1:8888", nullptr, "", true},
        {"Origin with a path", "127.0.0.1:8888", nullptr, "http://127.0.0.1:8888/x", true},
        {"Origin with user info", "127.0.0.1:8888", nullptr, "http://evil@127.0.0.1:8888", true},
        {"Origin and no Host", nullptr, nullptr, "http://127.0.0.1:8888", true},
        {"default port named or not", "cloud", nullptr, "http://cloud:80", false},
        {"default port, Host names it", "cloud:80", nullptr, "http://cloud", false},
        {"IPv6 host", "[::1]:8888", nullptr, "http://[::1]:8888", false},
        {"IPv6 host, other port", "[::1]:8888", nullptr, "http://[::1]:8889", true},
        {"bad port in Host", "127.0.0.1:88x8", nullptr, "http://127.0.0.1:8888", true},
        {"Host port with a leading zero", "127.0.0.1:08888", nullptr, "http://127.0.0.1:8888", false},
    };
    for (const auto& k : cases) {
        Headers h;
        // These test the pointer, not the text, so an empty string still sets its header.
        if (k.host) h.set("Host", k.host);
        if (k.site) h.set("Sec-Fetch-Site", k.site);
        if (k.origin) h.set("Origin", k.origin);
        EXPECT_EQ(crossSiteRefusal(h).has_value(), k.refused) << k.what;
    }
}

TEST(CrossSite, RefusalIsTheBilingual403) {
    // Extraction arrives as a GET, so the method does not exempt a request from the check. Here
    // Origin and Host differ in the port alone, 9999 against 8888.
    cratelens::http::Request req;
    req.method = "GET";
    req.path = "/api/extract";
    req.target = "/api/extract?action=extract";
    req.headers.set("Host", "127.0.0.1:8888");
    req.headers.set("Origin", "http://127.0.0.1:9999");
    cratelens::testing::RecordingChannel channel;
    cratelens::http::Context c(std::move(req), channel);
    // True means that the refusal has already been written to the channel, so a caller must stop
    // there and send nothing of its own.
    ASSERT_TRUE(cratelens::refuseCrossSiteWrite(c));
    EXPECT_EQ(channel.status, 403);
    auto j = cratelens::Json::parse(channel.body);
    EXPECT_EQ(j["error"], "拒绝跨站请求");
    EXPECT_EQ(j["enError"], "Cross-site request refused");
    // The details have to name both sides, the origin that asked and the one expected, so that
    // whoever reads the reply can see where they differ.
    const std::string details = j["details"];
    EXPECT_NE(details.find("http://127.0.0.1:9999"), std::string::npos) << details;
    EXPECT_NE(details.find("http://127.0.0.1:8888"), std::string::npos) << details;

    // With neither header the request is let through. The reply must then still be unbegun, since
    // the handler that runs next has its own status and headers to send.
    cratelens::http::Request plain;
    plain.method = "GET";
    plain.path = "/api/extract";
    cratelens::testing::RecordingChannel untouched;
    cratelens::http::Context d(std::move(plain), untouched);
    EXPECT_FALSE(cratelens::refuseCrossSiteWrite(d));
    EXPECT_FALSE(d.began());
}

}  // namespace
