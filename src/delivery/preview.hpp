#pragma once
// Inline delivery of an entry: the text preview (first 100 KiB) and the preview
// with byte ranges (a range is served from a temporary copy of the entry).
#include <string>

#include "common/stream.hpp"
#include "http/context.hpp"

namespace cratelens {

inline constexpr std::uint64_t kTextPreviewLimit = 102400;

Status previewFile(Reader& rc, const std::string& filePath, http::Context& c);
Status previewFileWithRange(Reader& rc, const std::string& filePath, http::Context& c);

// A parsed "bytes=" range against a size; satisfiable() tells 206 from 416.
struct ByteRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool satisfiable(std::int64_t fileSize) const {
        return start >= 0 && start < fileSize && start <= end && end < fileSize;
    }
    std::int64_t length() const { return end - start + 1; }
};
// rangeSpec is what follows "bytes=".
ByteRange parseRangeSpec(std::string_view rangeSpec, std::int64_t fileSize);
// "inline; filename=\"NAME\"".
std::string inlineDisposition(std::string_view name);

// Sets the status and headers of a range reply: 206 with the range's headers
// when r is satisfiable (true), else 416 with "bytes */SIZE" (false). The
// caller sends the range's bytes.
bool beginRangeReply(http::Context& c, const ByteRange& r, std::int64_t fileSize, const std::string& contentType,
                     const std::string& disposition);

// Serves a range request from a seekable copy: 206 with the range, or 416.
// `disposition` is the Content-Disposition value.
Status serveRangeFromCopy(File& copy, std::string_view rangeSpec, const std::string& contentType,
                          const std::string& disposition, http::Context& c);

}  // namespace cratelens
