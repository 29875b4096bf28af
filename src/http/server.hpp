#pragma once
// The HTTP/1.1 server: one thread per connection, Beast's parser for requests,
// our own framing for replies, and the limits that keep idle or slow clients
// from starving everyone else.
#include <chrono>
#include <cstdint>

#include "common/error.hpp"
#include "http/router.hpp"

namespace cratelens::http {

struct ServerLimits {
    std::chrono::milliseconds headDeadline{15'000};   // whole request head, from its first byte
    std::chrono::milliseconds idleTimeout{60'000};    // between requests on a kept-alive connection
    std::chrono::milliseconds writeTimeout{60'000};   // without any write progress
    std::uint32_t maxHeaderBytes = 16 * 1024;
    std::uint64_t maxBodyBytes = 1024 * 1024;
    int maxConnections = 1024;
};

class Server {
public:
    Server(const Router& router, ServerLimits limits = {}) : router_(router), limits_(limits) {}
    // Listens on all interfaces and serves until listening fails.
    Status listenAndServe(unsigned short port);

private:
    void serveConnection(int fd, std::string clientAddress);

    const Router& router_;
    ServerLimits limits_;
};

}  // namespace cratelens::http
