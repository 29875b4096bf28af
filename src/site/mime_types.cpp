/*
 * Picks the Content-Type that serveStaticFile sends for a front-end file, by looking its path up
 * in a fixed extension table; the file's bytes are never read.
 */
#include <array>
#include <utility>

#include "common/path.hpp"
#include "site/static_routes.hpp"

namespace cratelens {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kStaticTypes{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

}  // namespace

std::string staticContentType(const std::string& filePath) {
    const auto* row = findExtension(kStaticTypes, filePath);
    // A null row means the table has no such extension, as with .woff2: the file is then labelled
    // as plain bytes.
    return std::string(row ? row->second : "application/octet-stream");
}

}  // namespace cratelens
