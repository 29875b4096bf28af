/*
 * Tracks a reply through three states: not begun, begun and finished. Every way of sending goes
 * through begin(), which hands status and headers to the channel; from then on they can no longer
 * be replaced. The whole-reply methods refuse to run once a reply has begun, and they finish it
 * themselves.
 */
#include "http/context.hpp"

#include "http/query.hpp"

namespace cratelens::http {

// The channel is held by reference and must outlive the context.
Context::Context(Request request, ReplyChannel& channel) : request_(std::move(request)), channel_(channel) {}

std::string Context::query(std::string_view name) const {
    // Parsed on first use and kept, so handlers that never ask for a parameter pay nothing.
    if (!query_) query_ = parseQuery(request_.rawQuery);
    auto it = query_->find(name);
    return it == query_->end() ? std::string() : it->second;
}

std::string Context::param(std::string_view name) const {
    auto it = params_.find(name);
    return it == params_.end() ? std::string() : it->second;
}

void Context::resetReply() {
    if (began_) return;
    status_ = 200;
    replyHeaders_.clear();
}

Status Context::begin(std::string_view firstBody) {
    // Set before sending, so a head that failed halfway is never followed by a second one.
    began_ = true;
    return channel_.sendHead(status_, replyHeaders_, firstBody);
}

Status Context::write(std::string_view data) {
    if (finished_) return Error("write after the reply was finished");
    // The first call sends the head even when data is empty; later empty calls do nothing.
    if (!began_) return begin(data);
    if (data.empty()) return Ok;
    return channel_.sendBody(data);
}

Status Context::writeFile(int fd, std::uint64_t offset, std::uint64_t length) {
    if (finished_) return Error("write after the reply was finished");
    if (!began_) {
        if (auto err = begin({})) return err;
    }
    if (length == 0) return Ok;
    return channel_.sendFile(fd, offset, length);
}

Status Context::send(int status, std::string_view contentType, std::string_view body) {
    if (began_) return Error("reply already begun");
    status_ = status;
    replyHeaders_.set("Content-Type", std::string(contentType));
    replyHeaders_.set("Content-Length", std::to_string(body.size()));
    auto err = begin(body);
    // Runs even if the body failed, so the reply counts as finished; the first error is the one
    // returned.
    auto fin = finish();
    return err ? err : fin;
}

Status Context::sendJson(int status, const cratelens::Json& value) {
    return send(status, "application/json; charset=utf-8", cratelens::encodeJson(value));
}

Status Context::sendText(int status, std::string_view text) { return send(status, "text/plain; charset=utf-8", text); }

Status Context::redirect(int status, const std::string& location) {
    replyHeaders_.set("Location", location);
    if (request_.method == "GET" || request_.method == "HEAD") {
        // Escaped because the location lands inside an HTML attribute.
        std::string body = "<a href=\"" + htmlEscape(location) + "\">" + statusText(status) + "</a>.\n\n";
        return send(status, "text/html; charset=utf-8", body);
    }
    return sendEmpty(status);
}

Status Context::sendEmpty(int status) {
    if (began_) return Error("reply already begun");
    status_ = status;
    auto err = begin({});
    auto fin = finish();
    return err ? err : fin;
}

Status Context::finish() {
    // Makes a second call harmless, as when a handler has already sent a whole reply.
    if (finished_) return Ok;
    Status err;
    if (!began_) {
        // The explicit zero keeps an empty reply from being sent chunked. A 304 is left out
        // because a length there would describe the body it stands for.
        if (!replyHeaders_.has("Content-Length") && status_ != 304 && status_ >= 200) replyHeaders_.set("Content-Length", "0");
        err = begin({});
    }
    finished_ = true;
    // Skipping the channel's finish leaves out the last chunk, so a chunked reply ends visibly
    // incomplete.
    if (aborted_) return err;
    auto fin = channel_.finish();
    return err ? err : fin;
}

}  // namespace cratelens::http
