#pragma once
// Letter case in ASCII only: file name endings, reserved device names and header
// names compare this way whatever the locale, and bytes of UTF-8 stay as they are.
#include <string>
#include <string_view>

namespace cratelens {

inline char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char toUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b);
bool endsWithIgnoreCaseAscii(std::string_view s, std::string_view tail);

}  // namespace cratelens
