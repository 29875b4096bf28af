#pragma once
// The headers of the front-end's own files: a strict content-security policy
// (scripts and styles from files of this service only, no plug-ins, no <base>)
// that still lets the previews show pictures and media (same origin or blob:)
// and PDFs in a frame (same origin, or a blob typed as a PDF when the archive
// has a password), and no Referer sent elsewhere. data:
// pictures are the pages' empty icon (<link rel="icon" href="data:,">).
#include <string_view>

#include "http/context.hpp"

namespace cratelens {

inline constexpr std::string_view kSiteContentSecurityPolicy =
    "default-src 'self'; img-src 'self' blob: data:; media-src 'self' blob:; frame-src 'self' blob:; "
    "object-src 'none'; base-uri 'none'";

// Sets Content-Security-Policy and Referrer-Policy ("no-referrer"); call before the reply begins.
void setSitePolicyHeaders(http::Context& c);

}  // namespace cratelens
