#pragma once
// Slash-separated path helpers, purely textual.
#include <string>
#include <string_view>

namespace cratelens {

// Lexical cleaning: runs of "/" become one, "." elements go, ".." removes the
// element before it (and stops at the root), a trailing "/" goes, "" becomes ".".
std::string cleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
// Last element, trailing "/" ignored; "." for an empty path, "/" for a path of slashes.
std::string baseName(std::string_view path);
// Everything but the last element, cleaned; "." when there is no directory part.
std::string dirName(std::string_view path);
// The suffix of the last element from its last ".", dot included; empty if none.
std::string extensionOf(std::string_view path);
std::string toLowerAscii(std::string_view s);
// path made absolute against the working directory and cleaned; empty when the
// working directory cannot be determined.
std::string absolutePath(std::string_view path);

}  // namespace cratelens
