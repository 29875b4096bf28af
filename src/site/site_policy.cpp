/*
 * Gives a reply two fixed headers, the same whatever its path or status.
 */
#include "site/site_policy.hpp"

namespace cratelens {

void setSitePolicyHeaders(http::Context& c) {
    c.setHeader("Content-Security-Policy", std::string(kSiteContentSecurityPolicy));
    c.setHeader("Referrer-Policy", "no-referrer");
}

}  // namespace cratelens
