#include <charconv>
#include <limits>

#include "common/path.hpp"
#include "delivery/content_type.hpp"
#include "delivery/preview.hpp"
#include "tempfiles/temp_file_manager.hpp"

namespace cratelens {

namespace {

// A base-10 signed 64-bit number with an optional "+"; anything else is 0, and
// a number past the range is the largest value.
std::int64_t rangeNumber(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    for (char ch : s)
        if (ch < '0' || ch > '9') return 0;
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
    if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
    return v;
}

Status streamWhole(Reader& rc, http::Context& c) {
    auto copied = copyStream(rc, [&](std::span<const char> chunk) { return c.write({chunk.data(), chunk.size()}); });
    if (!copied) return copied.error();
    return Ok;
}

}  // namespace

ByteRange parseRangeSpec(std::string_view spec, std::int64_t fileSize) {
    ByteRange r;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return r;
    if (spec.find('-', dash + 1) != std::string_view::npos) return r;  // not exactly two parts
    std::string_view first = spec.substr(0, dash), second = spec.substr(dash + 1);
    r.start = first.empty() ? 0 : rangeNumber(first);
    r.end = second.empty() ? fileSize - 1 : rangeNumber(second);
    return r;
}

bool beginRangeReply(http::Context& c, const ByteRange& r, std::int64_t fileSize, const std::string& contentType,
                     const std::string& disposition) {
    if (!r.satisfiable(fileSize)) {
        c.setHeader("Content-Range", "bytes */" + std::to_string(fileSize));
        c.setStatus(416);
        return false;
    }
    c.setHeader("Content-Type", contentType);
    c.setHeader("Content-Disposition", disposition);
    c.setHeader("Content-Range",
                "bytes " + std::to_string(r.start) + "-" + std::to_string(r.end) + "/" + std::to_string(fileSize));
    c.setHeader("Content-Length", std::to_string(r.length()));
    c.setHeader("Accept-Ranges", "bytes");
    c.setStatus(206);
    return true;
}

Status serveRangeFromCopy(File& copy, std::string_view rangeSpec, const std::string& contentType,
                          const std::string& disposition, http::Context& c) {
    auto size = copy.size();
    if (!size) return size.error();
    const auto fileSize = static_cast<std::int64_t>(*size);
    ByteRange r = parseRangeSpec(rangeSpec, fileSize);
    if (!beginRangeReply(c, r, fileSize, contentType, disposition)) return Ok;
    if (auto err = copy.seek(static_cast<std::uint64_t>(r.start))) return err;
    return c.writeFile(copy.fd(), static_cast<std::uint64_t>(r.start), static_cast<std::uint64_t>(r.length()));
}

Status previewFileWithRange(Reader& rc, const std::string& filePath, http::Context& c) {
    const std::string contentType = getContentType(filePath);
    const std::string disposition = inlineDisposition(baseName(filePath));
    auto rangeHeader = c.header("Range");
    if (!rangeHeader || rangeHeader->empty()) {
        c.setHeader("Content-Type", contentType);
        c.setHeader("Content-Disposition", disposition);
        c.setHeader("Accept-Ranges", "bytes");
        return streamWhole(rc, c);
    }
    if (!rangeHeader->starts_with("bytes=")) {
        c.setHeader("Content-Type", contentType);
        c.setHeader("Content-Disposition", disposition);
        c.setHeader("Accept-Ranges", "none");
        return streamWhole(rc, c);
    }
    if (!tempManager) return Error("temporary file manager is not initialised");
    auto created = tempManager->CreateTempFile(rc, "preview-range");
    if (!created) return created.error();
    TempCopy copy(std::move(created).value());
    return serveRangeFromCopy(copy.file(), std::string_view(*rangeHeader).substr(6), contentType, disposition, c);
}

}  // namespace cratelens
