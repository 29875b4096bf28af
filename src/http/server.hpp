#pragma once
// The HTTP/1.1 server. One event-loop thread accepts connections and reads
// requests from all of them, with deadlines, so idle and slow clients cost no
// thread; a complete request goes to a pool of threads that run the handlers
// (which block) and write the replies with our own framing.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "http/router.hpp"

namespace cratelens::http {

struct ServerLimits {
    // The first request must begin within this time of the connection; every
    // request head must be complete within it of its first byte (else 408).
    std::chrono::milliseconds headDeadline{15'000};
    // The whole body must arrive within this time of the end of the head (else 408).
    std::chrono::milliseconds bodyDeadline{30'000};
    std::chrono::milliseconds idleTimeout{60'000};   // between requests on a kept-alive connection
    std::chrono::milliseconds writeTimeout{60'000};  // a reply's write without any progress
    // After an error reply or a closing reply, the client's further bytes are
    // read and dropped for up to this long, so that closing does not reset the
    // connection before the client has read the reply.
    std::chrono::milliseconds lingerTime{2'000};
    // After a reply, the handler's thread waits this long for the client's next
    // request before handing the connection back to the event loop.
    std::chrono::milliseconds nextRequestWait{20};
    std::uint32_t maxHeaderBytes = 16 * 1024;
    std::uint64_t maxBodyBytes = 1024 * 1024;
    // Open connections; beyond it a client is answered 503. Lowered at start if
    // the descriptor limit leaves too little room for the handlers' own files.
    int maxConnections = 16384;
    // Handlers running at once; further complete requests wait their turn.
    int maxHandlerThreads = 1024;
    // Handlers one client may hold at once; its further requests wait. The
    // client is the peer's address, or the forwarded one when the peer is a
    // reverse proxy on this host.
    int maxHandlersPerClient = 64;
    // Handlers that only a client holding none may take.
    int handlersKeptForNewClients = 128;
    // A reply's write without any progress while other requests wait for a handler.
    std::chrono::milliseconds crowdedWriteTimeout{3'000};
};

class Server {
public:
    Server(const Router& router, ServerLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on all interfaces and serves until serving fails.
    Status listenAndServe(unsigned short port);

    // Binds and listens: `address` "" for all interfaces, port 0 for any free
    // one. Raises the process's descriptor limit to its hard limit.
    Status listen(const std::string& address, unsigned short port);
    unsigned short port() const;
    // Serves until stop() or a failure of the listening socket.
    Status serve();
    // Ends serve(); callable from any thread.
    void stop();

    const ServerLimits& limits() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Raises the soft limit of open descriptors to the hard limit; gives the limit now in force.
std::uint64_t raiseDescriptorLimit();

}  // namespace cratelens::http
