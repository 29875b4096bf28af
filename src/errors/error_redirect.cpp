#include "errors/error_redirect.hpp"

// Placeholder until the store lands.
namespace cratelens {
void RedirectWithError(http::Context& c, const std::string&, const std::string&, const std::string&) {
    c.redirect(302, "/?err=0000000000000000");
}
void handleError(http::Context& c) {
    Json j = Json::object();
    j["error"] = "error not found or expired";
    c.sendJson(404, j);
}
}  // namespace cratelens
