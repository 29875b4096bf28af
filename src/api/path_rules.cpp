/*
 * Decides whether a path taken from a request is acceptable. The test for entry paths starts with
 * the general test and adds narrower rules, so whatever the first refuses the second refuses too.
 */
#include "api/path_rules.hpp"

#include <array>

#include "common/ascii.hpp"
#include "common/path.hpp"

namespace cratelens {

namespace {

constexpr std::array<char, 12> kForbidden{'\0', '|', '&', ';', '$', '`', '<', '>', '(', ')', '\'', '"'};
constexpr std::array<std::string_view, 22> kReservedNames{
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

}  // namespace

bool isSafePath(std::string_view path) {
    if (path.empty()) return false;
    const std::string cleaned = cleanPath(path);
    if (cleaned.starts_with('/')) return false;
    // This is a substring test, so a name such as "a..b.zip" is refused along with a real parent
    // step.
    if (cleaned.find("..") != std::string::npos) return false;
    // From here on the path is searched as given, not the cleaned copy, because callers go on to
    // use the text they passed in.
    for (char c : kForbidden)
        if (path.find(c) != std::string_view::npos) return false;
    if (path.find('\\') != std::string_view::npos) return false;
    if (path.size() > 1024) return false;
    for (unsigned char c : path)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

bool isSafeArchiveFilePath(std::string_view filePath) {
    if (!isSafePath(filePath)) return false;
    if (filePath.find(":/") != std::string_view::npos) return false;
    if (filePath.find("//") != std::string_view::npos) return false;
    // Without this trimming "docs/con/" would give an empty last element; with it the element is
    // "con", which is upper-cased and matches "CON".
    std::string_view trimmed = filePath;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    size_t slash = trimmed.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    const std::string base = toUpperAscii(last);
    for (auto name : kReservedNames)
        if (base == name) return false;
    if (filePath.size() > 512) return false;
    // The last element names the extracted file: "." or ".." (so also any path
    // that cleans to ".") would name the archive's folder or the one above it.
    if (last == "." || last == ".." || cleanPath(filePath) == ".") return false;
    return true;
}

}  // namespace cratelens
