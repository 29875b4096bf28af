#pragma once
// Content type and text detection of an entry, from its name alone.
#include <string>
#include <string_view>

namespace cratelens {

std::string getContentType(std::string_view filePath);
bool isTextFile(std::string_view filePath);

}  // namespace cratelens
