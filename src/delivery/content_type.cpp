/*
 * Chooses a content type and a text flag from an entry's name, never from its bytes. Two separate
 * tables drive this: one maps endings to types, the other lists the endings treated as text, and
 * contentTypeWithCharset combines their answers. An ending may be in one table only, so a change
 * to either should be checked against the other.
 */
#include "delivery/content_type.hpp"

#include <array>
#include <utility>

#include "common/path.hpp"

namespace cratelens {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kContentTypes{{
    {".html", "text/html"},       {".htm", "text/html"},         {".css", "text/css"},
    {".js", "application/javascript"}, {".json", "application/json"}, {".txt", "text/plain"},
    {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},        {".svg", "image/svg+xml"},     {".pdf", "application/pdf"},
    {".mp4", "video/mp4"},        {".webm", "video/webm"},       {".ogg", "video/ogg"},
    {".avi", "video/x-msvideo"},  {".mov", "video/quicktime"},
}};

constexpr std::array<std::string_view, 25> kTextExtensions{
    ".txt", ".text", ".md", ".json", ".xml", ".yaml", ".yml", ".ini", ".conf", ".cfg", ".html", ".htm", ".css",
    ".js",  ".ts",   ".go", ".py",   ".java", ".c",   ".h",   ".cpp", ".hpp", ".rs",   ".sh",   ".bat"};

}  // namespace

std::string getContentType(std::string_view filePath) {
    const auto* row = findExtension(kContentTypes, filePath);
    return std::string(row ? row->second : "application/octet-stream");
}

bool isTextFile(std::string_view filePath) {
    return findExtension(kTextExtensions, filePath) != nullptr;
}

std::string contentTypeWithCharset(std::string_view filePath) {
    if (!isTextFile(filePath)) return getContentType(filePath);
    std::string type = getContentType(filePath);
    // ".md" is text but has no type row, so it becomes text/plain; ".json" keeps application/json
    // and gains the charset.
    if (type == "application/octet-stream") type = "text/plain";
    return type + "; charset=utf-8";
}

}  // namespace cratelens
