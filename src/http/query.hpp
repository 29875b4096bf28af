#pragma once
// URL pieces: form decoding of queries, path decoding, query-component escaping.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cratelens::http {

// Form decoding: pairs split at "&", "+" is a space, %XX a byte. A pair with a
// bad escape or a raw ";" is dropped. Values keep their order per name.
std::multimap<std::string, std::string, std::less<>> parseQuery(std::string_view rawQuery);
// %XX decoding of a path ("+" stays); nullopt on a malformed escape.
std::optional<std::string> decodePath(std::string_view raw);
// Query-component escaping: A-Z a-z 0-9 - _ . ~ stay, space becomes "+", the
// rest %XX with upper-case hex digits.
std::string queryEscape(std::string_view s);
std::string htmlEscape(std::string_view s);
std::string statusText(int status);

}  // namespace cratelens::http
