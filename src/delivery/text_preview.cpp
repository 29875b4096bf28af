#include "common/path.hpp"
#include "delivery/content_type.hpp"
#include "delivery/preview.hpp"

namespace cratelens {

std::string inlineDisposition(std::string_view name) { return "inline; filename=\"" + std::string(name) + "\""; }

Status previewFile(Reader& rc, const std::string& filePath, http::Context& c) {
    c.setHeader("Content-Type", getContentType(filePath));
    c.setHeader("Content-Disposition", inlineDisposition(baseName(filePath)));
    // Text is cut after the limit; nothing in the reply marks the cut.
    LimitedReader limited(rc, kTextPreviewLimit);
    auto copied = copyStream(limited, [&](std::span<const char> chunk) { return c.write({chunk.data(), chunk.size()}); });
    if (!copied) return copied.error();
    return Ok;
}

}  // namespace cratelens
