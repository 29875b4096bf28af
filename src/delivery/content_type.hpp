#pragma once
// Content type and text detection of an entry, from its name alone.
#include <string>
#include <string_view>

namespace cratelens {

std::string getContentType(std::string_view filePath);
bool isTextFile(std::string_view filePath);
// The type of a whole entry sent as it is: getContentType's, and for a text
// entry a text type (text/plain where the ending names none) with
// "; charset=utf-8", so that it shows as text in any browser.
std::string contentTypeWithCharset(std::string_view filePath);

}  // namespace cratelens
