#pragma once
// What a handler sees of one request: the request itself, and a reply that knows
// whether it has begun. Handlers set status and headers, then write; an error
// before the first byte can still be replaced by a clean error reply.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "http/headers.hpp"

namespace cratelens::http {

struct Request {
    std::string method;
    std::string target;     // as received, path and query
    std::string path;       // percent-decoded path, without the query
    std::string rawQuery;   // after "?", undecoded
    Headers headers;
    std::string body;       // the whole body (bounded by the server's body limit)
};

// Where a reply's bytes go: the HTTP connection, or a recorder in tests.
class ReplyChannel {
public:
    virtual ~ReplyChannel() = default;
    // Sends the status line and the headers, with `body` (possibly empty) right
    // behind them in the same write. The channel chooses the framing: the
    // Content-Length header when one is set, chunked otherwise.
    virtual Status sendHead(int status, const Headers& headers, std::string_view body) = 0;
    virtual Status sendBody(std::string_view data) = 0;
    // Sends `length` bytes of the file `fd` from `offset` (sendfile where it can).
    virtual Status sendFile(int fd, std::uint64_t offset, std::uint64_t length) = 0;
    // Ends the body (the last chunk of a chunked reply).
    virtual Status finish() = 0;
    // True once the client has closed its side of the connection, so that long
    // work done for the reply can stop early; a channel that cannot tell says false.
    virtual bool clientGone() { return false; }
};

class Context {
public:
    Context(Request request, ReplyChannel& channel);

    // --- the request
    const Request& request() const { return request_; }
    const std::string& method() const { return request_.method; }
    const std::string& path() const { return request_.path; }
    // First value of the query parameter after form decoding; "" when absent.
    std::string query(std::string_view name) const;
    std::optional<std::string> header(std::string_view name) const { return request_.headers.get(name); }
    std::string param(std::string_view name) const;
    void setParam(std::string name, std::string value) { params_[std::move(name)] = std::move(value); }

    // --- the reply
    void setStatus(int status) { status_ = status; }
    int status() const { return status_; }
    void setHeader(std::string_view name, std::string value) { replyHeaders_.set(name, std::move(value)); }
    const Headers& replyHeaders() const { return replyHeaders_; }
    // True once anything of the reply (its status line) has gone to the client.
    bool began() const { return began_; }
    // Drops the status and headers set so far; only meaningful before the reply began.
    void resetReply();

    // The client went away: what is being prepared for it is wasted work.
    bool clientGone() { return channel_.clientGone(); }

    // Streams part of the body; the first call sends the status line and headers.
    Status write(std::string_view data);
    Status writeFile(int fd, std::uint64_t offset, std::uint64_t length);

    // Whole replies, sent with Content-Length in one write.
    Status send(int status, std::string_view contentType, std::string_view body);
    Status sendJson(int status, const cratelens::Json& value);
    Status sendText(int status, std::string_view text);
    // A redirect with the usual short HTML body for GET.
    Status redirect(int status, const std::string& location);
    // Sends status and headers with no body (a 304, a 416, an empty 404).
    Status sendEmpty(int status);

    // Completes the reply after the handler returned: an unbegun reply goes out
    // with its status and an empty body, a begun one gets its end.
    Status finish();
    // The reply began and then failed: it ends without its proper end, so the
    // client sees an incomplete transfer rather than a complete-looking one.
    void abort() { aborted_ = true; }
    bool aborted() const { return aborted_; }

private:
    Status begin(std::string_view firstBody);

    Request request_;
    ReplyChannel& channel_;
    std::map<std::string, std::string, std::less<>> params_;
    mutable std::optional<std::multimap<std::string, std::string, std::less<>>> query_;
    int status_ = 200;
    Headers replyHeaders_;
    bool began_ = false;
    bool finished_ = false;
    bool aborted_ = false;
};

}  // namespace cratelens::http
