/*
 * Applies the header's single-character case mapping to whole strings, so bytes outside the ASCII
 * letters pass through unchanged.
 */
#include "common/ascii.hpp"

namespace cratelens {

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = toLowerAscii(c);
    return out;
}

std::string toUpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = toUpperAscii(c);
    return out;
}

bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
    return true;
}

bool endsWithIgnoreCaseAscii(std::string_view s, std::string_view tail) {
    // The size test must come first: with a longer tail the subtraction would wrap. An empty tail
    // matches.
    return s.size() >= tail.size() && equalsIgnoreCaseAscii(s.substr(s.size() - tail.size()), tail);
}

}  // namespace cratelens
