#include "http/request_reader.hpp"

#include "http/query.hpp"

namespace cratelens::http {

namespace beast = boost::beast;

RequestReader::RequestReader(std::uint32_t maxHeaderBytes, std::uint64_t maxBodyBytes)
    : maxHeaderBytes_(maxHeaderBytes) {
    parser_.header_limit(maxHeaderBytes);
    parser_.body_limit(maxBodyBytes);
    parser_.eager(true);
}

RequestReader::Step RequestReader::feed(std::string& input) {
    if (input.empty()) return Step::NeedMore;
    beast::error_code ec;
    size_t used = parser_.put(boost::asio::buffer(input.data(), input.size()), ec);
    input.erase(0, used);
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
