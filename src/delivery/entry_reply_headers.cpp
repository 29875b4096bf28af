/*
 * Sets two headers on the reply, leaving its content type alone.
 */
#include "delivery/entry_reply_headers.hpp"

namespace cratelens {

void setEntryReplyHeaders(http::Context& c) {
    c.setHeader("Content-Security-Policy", "sandbox");
    c.setHeader("X-Content-Type-Options", "nosniff");
}

}  // namespace cratelens
