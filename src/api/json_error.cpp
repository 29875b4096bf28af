#include "api/json_error.hpp"

namespace cratelens {

void ReturnJSONError(http::Context& c, int statusCode, const std::string& zhCN, const std::string& en,
                     const std::string& details) {
    Json j = Json::object();
    j["details"] = details;
    j["enError"] = en;
    j["error"] = zhCN;
    (void)c.sendJson(statusCode, j);  // a reply that fails closes its connection: nothing more to do
}

}  // namespace cratelens
