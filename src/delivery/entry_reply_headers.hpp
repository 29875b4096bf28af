#pragma once
// The headers of every reply that carries an entry's bytes (previews whole or
// in ranges, their 206 and 416, and any later download of an entry): the
// browser shows what an archive holds, but never runs it as this service.
#include "http/context.hpp"

namespace cratelens {

// "Content-Security-Policy: sandbox" gives the document an opaque origin with
// scripts, forms, plug-ins and pop-ups off (an HTML or SVG entry renders, its
// script does not run; Chromium's PDF viewer still opens a PDF), and
// "X-Content-Type-Options: nosniff" keeps the browser to the content type sent.
// Call before the reply begins; the content type stays the delivery's own.
void setEntryReplyHeaders(http::Context& c);

}  // namespace cratelens
