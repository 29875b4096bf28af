#pragma once
// Handing a failure to the front-end: store it and redirect to "/?err=<hash>";
// the front-end fetches it from GET /api/error/:hash.
#include <string>

#include "http/context.hpp"

namespace cratelens {

void RedirectWithError(http::Context& c, const std::string& zhCN, const std::string& en, const std::string& details);
void handleError(http::Context& c);

}  // namespace cratelens
