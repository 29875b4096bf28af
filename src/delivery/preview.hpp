#pragma once
// Inline delivery of an entry: the text preview (first 100 KiB) and the preview
// with byte ranges (a range is served from a temporary copy of the entry, sent
// as it is copied).
#include <cstdint>
#include <string>
#include <string_view>

#include "common/stream.hpp"
#include "http/context.hpp"

namespace cratelens {

inline constexpr std::uint64_t kTextPreviewLimit = 102400;

Status previewFile(Reader& rc, const std::string& filePath, http::Context& c);
// knownSize: the entry's size when the format knows it before reading, else -1.
Status previewFileWithRange(Reader& rc, const std::string& filePath, http::Context& c, std::int64_t knownSize = -1);

// How a preview with ranges is made and answered.
struct RangePreview {
    std::string contentType;
    std::string disposition;  // the Content-Disposition value
    std::string_view copyPrefix = "preview-range";
    // Every preview goes through a temporary copy, also one without a range
    // (status 200 then set explicitly).
    bool alwaysCopies = false;
    // Labels put in front of failures of the temporary copy and of sending;
    // unset, such errors pass unchanged.
    std::string_view copyFailed;
    std::string_view replyFailed;
};

// The whole entry (200), or the one range that the "Range" header asks for (206)
// or 416. A range is copied into a temporary file from its first byte (an entry
// that can restart (see Restartable) is decoded from its last place before it)
// only as far as its last byte, and each byte is sent as soon as it is in the
// copy. Without a known size the entry is first read to its end to learn it:
// copying nothing when it can restart, else keeping in the copy only the bytes
// the range can cover. The copy stops when the client goes away.
Status previewWithRanges(Reader& rc, std::int64_t knownSize, const RangePreview& how, http::Context& c);

// "inline; filename=\"NAME\"".
std::string inlineDisposition(std::string_view name);

}  // namespace cratelens
