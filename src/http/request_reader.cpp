#include "http/request_reader.hpp"

#include "http/query.hpp"

namespace cratelens::http {

namespace beast = boost::beast;

namespace {

// Whether the body's framing is one we read: no Transfer-Encoding, or exactly
// one coding, "chunked" (every other coding, and chunked applied twice, leave
// the body's end unknown to us).
bool transferCodingSupported(const RequestReader::Message& message) {
    int codings = 0;
    bool chunkedOnly = true;
    for (const auto& field : message) {
        if (field.name() != beast::http::field::transfer_encoding) continue;
        std::string_view value(field.value().data(), field.value().size());
        bool any = false;
        for (std::size_t at = 0; at <= value.size();) {
            auto comma = value.find(',', at);
            if (comma == std::string_view::npos) comma = value.size();
            auto coding = value.substr(at, comma - at);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (!coding.empty()) {
                any = true;
                ++codings;
                if (!beast::iequals(coding, "chunked")) chunkedOnly = false;
            }
            at = comma + 1;
        }
        if (!any) return false;  // an empty Transfer-Encoding
    }
    return codings == 0 || (codings == 1 && chunkedOnly);
}

}  // namespace

RequestReader::RequestReader(std::uint32_t maxHeaderBytes, std::uint64_t maxBodyBytes)
    : maxHeaderBytes_(maxHeaderBytes) {
    parser_.header_limit(maxHeaderBytes);
    parser_.body_limit(maxBodyBytes);
    parser_.eager(true);
}

RequestReader::Step RequestReader::feed(std::string& input) {
    if (parser_.is_done()) return Step::Complete;
    if (input.empty()) return Step::NeedMore;
    beast::error_code ec;
    size_t used = parser_.put(boost::asio::buffer(input.data(), input.size()), ec);
    input.erase(0, used);
    if (parser_.is_header_done() && !framingChecked_) {
        framingChecked_ = true;
        if (!transferCodingSupported(parser_.get())) {
            failStatus_ = 400;
            return Step::Failed;
        }
    }
    if (!ec && parser_.is_done()) return Step::Complete;
    if (ec && ec != beast::http::error::need_more) {
        failStatus_ = ec == beast::http::error::header_limit ? 431 : ec == beast::http::error::body_limit ? 413 : 400;
        return Step::Failed;
    }
    // The parser takes no bytes of a head until the whole head is there.
    if (!parser_.is_header_done() && input.size() > maxHeaderBytes_) {
        failStatus_ = 431;
        return Step::Failed;
    }
    return Step::NeedMore;
}

std::optional<Request> buildRequest(const RequestReader::Message& msg) {
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    std::string rawPath = req.target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    for (const auto& field : msg) req.headers.add(field.name_string(), std::string(field.value()));
    req.body = msg.body();
    auto decoded = decodePath(rawPath);
    // A NUL cuts a path short wherever it reaches the system: such a path is refused.
    if (!decoded || rawPath.empty() || (rawPath[0] != '/' && rawPath != "*") ||
        decoded->find('\0') != std::string::npos) {
        req.path = rawPath;
        return std::nullopt;
    }
    req.path = std::move(*decoded);
    return req;
}

}  // namespace cratelens::http
