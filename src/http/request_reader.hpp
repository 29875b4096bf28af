#pragma once
// Reads one request from bytes as they arrive: Beast's parser with our header
// and body limits, fed from the connection's input buffer, so the event loop
// can read many slow clients at once without a thread for each.
#include <cstdint>
#include <optional>
#include <string>

// Beast's parser trips a false -Wmaybe-uninitialized under the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include "http/context.hpp"

namespace cratelens::http {

class RequestReader {
public:
    using Message = boost::beast::http::request<boost::beast::http::string_body>;
    enum class Step { NeedMore, Complete, Failed };

    RequestReader(std::uint32_t maxHeaderBytes, std::uint64_t maxBodyBytes);

    // Parses what `input` holds and removes the bytes it used; bytes of a
    // pipelined next request stay in `input`. A request whose Transfer-Encoding
    // is anything but a single "chunked" fails with 400: its body's end cannot
    // be known, so the connection must not carry another request.
    Step feed(std::string& input);
    bool headDone() const { return parser_.is_header_done(); }
    // 400, 413 or 431 after Failed.
    int failStatus() const { return failStatus_; }

    const Message& message() const { return parser_.get(); }
    bool keepAlive() const { return parser_.keep_alive(); }

private:
    boost::beast::http::request_parser<boost::beast::http::string_body> parser_;
    std::uint32_t maxHeaderBytes_;
    int failStatus_ = 0;
    bool framingChecked_ = false;
};

// The handler's view of a parsed request; nullopt when its target is not a
// path that decodes, or decodes to one holding a NUL (the request is answered 400).
std::optional<Request> buildRequest(const RequestReader::Message& message);

}  // namespace cratelens::http
