#pragma once
// Who a request counts against when the handler threads are shared out: the
// peer's address, or, when the peer is a reverse proxy on this host (a loopback
// address), the address it forwarded: the last hop of X-Forwarded-For (the one
// the proxy itself added), else X-Real-IP. Behind such a proxy every user shares
// the proxy's address, so the peer alone would make them all one client.
#include <string>
#include <string_view>

#include "http/request_reader.hpp"

namespace cratelens::http {

// `peer` is the connection's address in its plain text form ("127.0.0.1", "::1").
std::string clientAddress(std::string_view peer, const RequestReader::Message& message);

}  // namespace cratelens::http
