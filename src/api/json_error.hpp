#pragma once
// The bilingual JSON error reply of the API.
#include <string>

#include "http/context.hpp"

namespace cratelens {

// {"details":…,"enError":…,"error":…} with the given status.
void ReturnJSONError(http::Context& c, int statusCode, const std::string& zhCN, const std::string& en,
                     const std::string& details);

// 400 "不支持的压缩包格式" whose details list every archive ending served.
void ReturnUnsupportedArchiveFormat(http::Context& c);

}  // namespace cratelens
