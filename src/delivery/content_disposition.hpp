#pragma once
// Content-Disposition values that carry any file name safely (RFC 6266 with
// the RFC 8187/5987 extended parameter): an ASCII fallback for old clients and
// the UTF-8 name percent-encoded for the rest.
#include <string>
#include <string_view>

namespace cratelens {

// The quoted fallback: every non-ASCII character (one per UTF-8 sequence),
// control character, '"' and '\\' becomes '_'.
std::string asciiFallbackName(std::string_view name);

// `type` ("attachment" or "inline"); filename="fallback"; filename*=UTF-8''encoded
std::string dispositionWithName(std::string_view type, std::string_view name);

inline std::string attachmentDisposition(std::string_view name) { return dispositionWithName("attachment", name); }

}  // namespace cratelens
