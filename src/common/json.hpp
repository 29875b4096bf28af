#pragma once
// The one JSON encoder of replies and files. Records keep their field order
// (ordered_json); "<", ">", "&", U+2028 and U+2029 are escaped inside strings
// and invalid UTF-8 becomes U+FFFD.
#include <nlohmann/json.hpp>

#include <string>

namespace cratelens {

using Json = nlohmann::ordered_json;

// Compact form: no spaces, no trailing line feed.
std::string encodeJson(const Json& value);
// Indented form: two spaces per level, ": " after names, no trailing line feed.
std::string encodeJsonIndented(const Json& value);

// Appends text as a JSON string literal, escaped exactly as encodeJson escapes
// it; for writers of large documents that skip the tree.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace cratelens
