#include "http/server.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <exception>
#include <list>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "http/client_address.hpp"
#include "http/client_shares.hpp"
#include "http/connection_channel.hpp"
#include "http/query.hpp"
#include "http/request_log.hpp"
#include "http/request_reader.hpp"
#include "common/thread_priority.hpp"
#include "http/worker_pool.hpp"

namespace cratelens::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::uint64_t raiseDescriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(rl.rlim_cur);
}

namespace {

std::chrono::nanoseconds threadProcessorTime() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Descriptors kept free of connections for the handlers' archives, copies and child pipes.
constexpr std::uint64_t kDescriptorsForHandlers = 1024;
// Connections past the cap that are still being told 503; beyond this they are simply closed.
constexpr std::size_t kMaxRejecting = 1024;

enum class State {
    Idle,      // waiting for a request to begin
    Reading,   // a request has begun: its head, then its body
    Handling,  // a handler thread owns the connection
    Closing,   // the last reply is out: the client's further bytes are dropped until it closes
};

struct Connection {
    explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    int fd() { return socket.native_handle(); }

    asio::ip::tcp::socket socket;
    std::string client;   // the peer's address
    std::string charged;  // who the handler serving the connection counts against
    std::string input;  // received and not yet parsed
    std::optional<RequestReader> reader;
    State state = State::Idle;
    Clock::time_point deadline;
    bool bodyDeadlineSet = false;
    int failStatus = 0;  // the request being read was refused with this status
    bool waiting = false;  // a wait for input is pending
    bool counted = true;   // counts against the connection cap (a rejected one does not)
    bool listed = false;
    std::list<std::shared_ptr<Connection>>::iterator self;
    // What the event loop's read lands in: enough for a usual request head, so
    // that one read per request suffices and an idle connection costs little.
    std::array<char, 1024> readBuffer;
};

using ConnectionPtr = std::shared_ptr<Connection>;

std::string clientAddressOf(const asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return {};
    auto addr = remote.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return addr.to_string();
}

// Parses what the connection has received, starting a request at its first
// byte; the head's deadline runs from there, the body's from the end of the head.
RequestReader::Step feedRequest(Connection& conn, const ServerLimits& limits) {
    if (!conn.reader) {
        if (conn.input.empty()) return RequestReader::Step::NeedMore;
        conn.reader.emplace(limits.maxHeaderBytes, limits.maxBodyBytes);
        conn.deadline = Clock::now() + limits.headDeadline;
        conn.bodyDeadlineSet = false;
    }
    auto step = conn.reader->feed(conn.input);
    if (step == RequestReader::Step::Failed) conn.failStatus = conn.reader->failStatus();
    if (step == RequestReader::Step::NeedMore && conn.reader->headDone() && !conn.bodyDeadlineSet) {
        conn.bodyDeadlineSet = true;
        conn.deadline = Clock::now() + limits.bodyDeadline;
    }
    return step;
}

// Runs the handler; an exception that escapes it is logged and answered 500
// when nothing was sent yet, or ends the begun reply without its proper end.
void dispatchWithRecovery(const Router& router, Context& c, ConnectionChannel& channel) {
    auto recover = [&](const char* what) {
        logf("[Recovery] panic recovered: {} {}: {}", c.method(), c.path(), what);
        if (!c.began()) {
            c.resetReply();
            c.setStatus(500);
        } else {
            channel.abort();
        }
    };
    try {
        router.dispatch(c);
    } catch (const std::exception& e) {
        recover(e.what());
    } catch (...) {
        recover("unknown exception");
    }
    if (c.aborted()) channel.abort();
    (void)c.finish();  // a failed write has already marked the connection for closing
}

}  // namespace

struct Server::Impl {
    Impl(const Router& r, ServerLimits l)
        : router(r), limits(l) {
        WorkerPoolLimits poolLimits;
        poolLimits.maxThreads = static_cast<std::size_t>(std::max(1, l.maxHandlerThreads));
        poolLimits.maxPerClient = static_cast<std::size_t>(std::max(1, l.maxHandlersPerClient));
        poolLimits.keptForNewClients = static_cast<std::size_t>(std::max(0, l.handlersKeptForNewClients));
        pool.emplace(poolLimits);
    }
    ~Impl();

    // --- the event loop's side (one thread)
    void startAccept();
    void onAccept(const boost::system::error_code& ec, asio::ip::tcp::socket socket);
    void waitForInput(const ConnectionPtr& conn);
    void onInput(const ConnectionPtr& conn, const boost::system::error_code& ec, std::size_t n);
    bool readMore(const ConnectionPtr& conn, bool& ended);
    void processInput(const ConnectionPtr& conn, bool ended);
    void beginClosing(const ConnectionPtr& conn);
    void failRequest(const ConnectionPtr& conn, int status);
    void close(const ConnectionPtr& conn);
    void afterRequest(const ConnectionPtr& conn, bool keepAlive);
    bool runsOnLoop(Connection& conn);
    void scheduleSweep();
    void sweep();

    // --- a handler thread's side
    void runHandlers(const ConnectionPtr& conn);
    bool serveRequest(Connection& conn, std::chrono::milliseconds writeTimeout);
    bool awaitNextRequest(Connection& conn);

    const Router& router;
    ServerLimits limits;
    asio::io_context io{1};
    asio::ip::tcp::acceptor acceptor{io};
    asio::steady_timer sweepTimer{io};
    asio::steady_timer acceptRetry{io};
    std::list<ConnectionPtr> connections;
    int serving = 0;
    std::size_t rejecting = 0;
    bool stopping = false;
    std::optional<Error> failure;
    RequestLog& requestLog = RequestLog::standardOutput();
    // Ended first in the destructor: no handler outlives the event loop.
    std::optional<WorkerPool> pool;
    // Handler time per client of late: a client above its share is served at a lower priority.
    ClientShares shares;
};

Server::Impl::~Impl() {
    // Handlers finish first; then every socket is closed while the event loop
    // still exists, and the waits that closing cancels are run to their end.
    stopping = true;
    io.stop();
    pool.reset();
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& conn : connections) conn->socket.close(ec);
    connections.clear();
    io.restart();
    io.poll();
}

void Server::Impl::startAccept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
        onAccept(ec, std::move(socket));
    });
}

void Server::Impl::onAccept(const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
            ec.value() == ENFILE) {
            // Out of descriptors: the client waits in the backlog until some close.
            acceptRetry.expires_after(std::chrono::milliseconds(50));
            acceptRetry.async_wait([this](const boost::system::error_code& e) {
                if (!e && !stopping) startAccept();
            });
            return;
        }
        if (ec == asio::error::interrupted || ec == asio::error::connection_aborted || ec.value() == EPROTO ||
            ec.value() == EPERM) {
            startAccept();
            return;
        }
        failure = Error("accept: " + ec.message());
        io.stop();
        return;
    }
    startAccept();

    boost::system::error_code e;
    // Without non-blocking mode no deadline would hold: such a socket is not served.
    socket.non_blocking(true, e);
    if (e) return;
    // Small replies go out at once; a failure only costs latency.
    socket.set_option(asio::ip::tcp::no_delay(true), e);

    auto conn = std::make_shared<Connection>(std::move(socket));
    conn->client = clientAddressOf(conn->socket);
    connections.push_front(conn);
    conn->self = connections.begin();
    conn->listed = true;
    if (serving >= limits.maxConnections) {
        conn->counted = false;
        if (rejecting >= kMaxRejecting) {
            close(conn);
            return;
        }
        ++rejecting;
        std::string reply = plainErrorReply(503);
        (void)!::send(conn->fd(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        beginClosing(conn);
        return;
    }
    ++serving;
    conn->deadline = Clock::now() + limits.headDeadline;
    waitForInput(conn);
}

void Server::Impl::waitForInput(const ConnectionPtr& conn) {
    if (conn->waiting) return;
    conn->waiting = true;
    conn->socket.async_read_some(asio::buffer(conn->readBuffer),
                                 [this, conn](const boost::system::error_code& ec, std::size_t n) {
                                     conn->waiting = false;
                                     if (stopping || !conn->listed || ec == asio::error::operation_aborted) return;
                                     onInput(conn, ec, n);
                                 });
}

void Server::Impl::onInput(const ConnectionPtr& conn, const boost::system::error_code& ec, std::size_t n) {
    bool ended = ec == asio::error::eof;
    if (ec && !ended) {
        close(conn);  // reset or other failure: nobody to answer
        return;
    }
    switch (conn->state) {
        case State::Idle:
        case State::Reading:
            conn->input.append(conn->readBuffer.data(), n);
            if (!ended && n == conn->readBuffer.size() && !readMore(conn, ended)) return;
            processInput(conn, ended);
            break;
        case State::Closing:
            if (!ended && n == conn->readBuffer.size()) {
                if (!readMore(conn, ended)) return;
                conn->input.clear();
            }
            if (ended) {
                close(conn);  // the client closed too: done
            } else {
                waitForInput(conn);  // what it sends is dropped
            }
            break;
        case State::Handling: break;
    }
}

// Reads on while the socket has more (a long head, a body); false when the
// connection failed and was closed.
bool Server::Impl::readMore(const ConnectionPtr& conn, bool& ended) {
    char buf[16384];
    // A few reads per turn, so one fast sender cannot hold the loop.
    for (int i = 0; i < 4; ++i) {
        ssize_t n = ::recv(conn->fd(), buf, sizeof buf, 0);
        if (n > 0) {
            conn->input.append(buf, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < sizeof buf) return true;
            continue;
        }
        if (n == 0) {
            ended = true;
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        close(conn);
        return false;
    }
    return true;
}

void Server::Impl::processInput(const ConnectionPtr& conn, bool ended) {
    if (conn->state == State::Idle || conn->state == State::Reading) {
        switch (feedRequest(*conn, limits)) {
            case RequestReader::Step::Complete:
                if (runsOnLoop(*conn)) {
                    bool keepAlive = serveRequest(*conn, std::chrono::milliseconds(0));
                    conn->reader.reset();
                    afterRequest(conn, keepAlive);
                    return;
                }
                conn->state = State::Handling;
                conn->charged = clientAddress(conn->client, conn->reader->message());
                pool->post(conn->charged, [this, conn] { runHandlers(conn); });
                return;
            case RequestReader::Step::Failed: failRequest(conn, conn->failStatus); return;
            case RequestReader::Step::NeedMore:
                if (conn->reader) conn->state = State::Reading;
                break;
        }
    }
    if (ended) {
        // The client stopped sending: a request cut short is answered, an idle connection closed.
        if (conn->state == State::Reading) {
            failRequest(conn, 400);
        } else {
            close(conn);
        }
        return;
    }
    waitForInput(conn);
}

void Server::Impl::beginClosing(const ConnectionPtr& conn) {
    boost::system::error_code ec;
    conn->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        close(conn);
        return;
    }
    conn->state = State::Closing;
    conn->deadline = Clock::now() + limits.lingerTime;
    conn->reader.reset();
    conn->input.clear();
    waitForInput(conn);
}

void Server::Impl::failRequest(const ConnectionPtr& conn, int status) {
    std::string reply = plainErrorReply(status);
    (void)!::send(conn->fd(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    beginClosing(conn);
}

void Server::Impl::close(const ConnectionPtr& conn) {
    if (!conn->listed) return;
    boost::system::error_code ec;
    conn->socket.close(ec);
    connections.erase(conn->self);
    conn->listed = false;
    if (conn->counted) {
        --serving;
    } else {
        --rejecting;
    }
}

// A quick route is served on the event loop when its small reply cannot block:
// nothing of an earlier reply is still waiting in the socket.
bool Server::Impl::runsOnLoop(Connection& conn) {
    const auto& msg = conn.reader->message();
    if (msg.method() != boost::beast::http::verb::get) return false;
    auto target = msg.target();
    auto path = decodePath(target.substr(0, target.find('?')));
    if (!path || !router.isQuick("GET", *path)) return false;
    int unsent = 0;
    return ::ioctl(conn.fd(), SIOCOUTQ, &unsent) == 0 && unsent == 0;
}

void Server::Impl::afterRequest(const ConnectionPtr& conn, bool keepAlive) {
    if (stopping || !conn->listed) return;
    if (!keepAlive) {
        beginClosing(conn);
        return;
    }
    if (conn->failStatus) {
        failRequest(conn, conn->failStatus);
        return;
    }
    if (conn->reader) {
        conn->state = State::Reading;  // the next request began on the handler's thread; its deadline runs
    } else {
        conn->state = State::Idle;
        conn->deadline = Clock::now() + limits.idleTimeout;
    }
    processInput(conn, false);  // a pipelined request may already be here
}

// A handler thread serves the connection's requests as long as each next one
// arrives whole within a moment: a busy client then costs no hand-over between
// threads per request. Anything slower goes back to the event loop, and so
// does every next request while others wait for a handler (it takes its turn
// like theirs) or when it comes for another client through the same proxy.
//
// A client that has had more than its share of the handlers' time of late is
// served at a lower priority, so that the others' requests run first.
void Server::Impl::runHandlers(const ConnectionPtr& conn) {
    struct NormalPriorityAfter {
        ~NormalPriorityAfter() { setThreadLowered(false); }
    } restore;
    for (;;) {
        setThreadLowered(shares.aboveShare(conn->charged));
        auto used = threadProcessorTime();
        bool keepAlive = serveRequest(*conn, limits.writeTimeout);
        shares.charge(conn->charged, threadProcessorTime() - used);
        conn->reader.reset();
        if (!keepAlive || pool->crowded() || !awaitNextRequest(*conn) ||
            clientAddress(conn->client, conn->reader->message()) != conn->charged) {
            asio::post(io, [this, conn, keepAlive] { afterRequest(conn, keepAlive); });
            return;
        }
    }
}

bool Server::Impl::awaitNextRequest(Connection& conn) {
    if (limits.nextRequestWait.count() <= 0) return !conn.input.empty() && feedRequest(conn, limits) == RequestReader::Step::Complete;
    auto until = Clock::now() + limits.nextRequestWait;
    for (;;) {
        switch (feedRequest(conn, limits)) {
            case RequestReader::Step::Complete: return true;
            case RequestReader::Step::Failed: return false;
            case RequestReader::Step::NeedMore: break;
        }
        if (waitFor(conn.fd(), POLLIN, until) != Wait::Ready) return false;
        char buf[16384];
        ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
        if (n > 0) {
            conn.input.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            return false;  // the event loop sees the end or the failure on its own read
        }
    }
}

void Server::Impl::scheduleSweep() {
    auto shortest = std::min({limits.headDeadline, limits.bodyDeadline, limits.idleTimeout, limits.lingerTime});
    auto period = std::clamp<std::chrono::milliseconds>(shortest / 10, std::chrono::milliseconds(5),
                                                        std::chrono::milliseconds(250));
    sweepTimer.expires_after(period);
    sweepTimer.async_wait([this](const boost::system::error_code& ec) {
        if (ec || stopping) return;
        sweep();
        scheduleSweep();
    });
}

// Ends every connection past its deadline: an idle one quietly, a request
// still arriving with 408, a closing one for good.
void Server::Impl::sweep() {
    auto now = Clock::now();
    for (auto it = connections.begin(); it != connections.end();) {
        ConnectionPtr conn = *it++;
        if (conn->state == State::Handling || now < conn->deadline) continue;
        switch (conn->state) {
            case State::Idle:
            case State::Closing: close(conn); break;
            case State::Reading: failRequest(conn, 408); break;
            case State::Handling: break;
        }
    }
}

// Builds the request, runs its handler and logs it; gives whether the
// connection may carry another request.
bool Server::Impl::serveRequest(Connection& conn, std::chrono::milliseconds writeTimeout) {
    auto startTime = Clock::now();
    const auto& msg = conn.reader->message();
    auto request = buildRequest(msg);
    auto log = [&](int status, std::string method, std::string path) {
        requestLog.add({std::time(nullptr), status, Clock::now() - startTime, conn.client, std::move(method),
                        std::move(path)});
    };
    if (!request) {
        std::string reply = plainErrorReply(400);
        (void)!::send(conn.fd(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::string target(msg.target());
        log(400, std::string(msg.method_string()), target.substr(0, target.find('?')));
        return false;
    }
    try {
        std::function<bool()> crowded;
        if (writeTimeout.count() > 0) crowded = [this] { return pool->crowded(); };
        ConnectionChannel channel(conn.fd(), request->method == "HEAD", msg.version() < 11, conn.reader->keepAlive(),
                                  writeTimeout, std::move(crowded), limits.crowdedWriteTimeout);
        std::string method = request->method, path = request->path;
        Context c(std::move(*request), channel);
        dispatchWithRecovery(router, c, channel);
        log(c.began() ? channel.status() : c.status(), std::move(method), std::move(path));
        return channel.keepAlive();
    } catch (const std::exception& e) {  // out of memory while building the reply
        logf("[Recovery] request failed: {}", e.what());
        return false;
    }
}

Server::Server(const Router& router, ServerLimits limits) : impl_(std::make_unique<Impl>(router, limits)) {}
Server::~Server() = default;

const ServerLimits& Server::limits() const { return impl_->limits; }

Status Server::listen(const std::string& address, unsigned short port) {
    // A client that goes away mid-reply is an error on that write, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    std::uint64_t descriptors = raiseDescriptorLimit();
    if (descriptors < UINT64_MAX) {
        auto room = descriptors > 2 * kDescriptorsForHandlers ? descriptors - kDescriptorsForHandlers : descriptors / 2;
        impl_->limits.maxConnections =
            static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(impl_->limits.maxConnections), room));
    }

    auto& acceptor = impl_->acceptor;
    boost::system::error_code ec;
    asio::ip::tcp::endpoint endpoint;
    if (address.empty()) {
        endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v6(), port);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
        if (ec) {  // no IPv6 on this host: IPv4 only
            ec.clear();
            endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port);
            if (acceptor.is_open()) acceptor.close(ec);
            acceptor.open(endpoint.protocol(), ec);
        }
    } else {
        auto addr = asio::ip::make_address(address, ec);
        if (!ec) {
            endpoint = asio::ip::tcp::endpoint(addr, port);
            acceptor.open(endpoint.protocol(), ec);
        }
    }
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error(fmt::format("listen tcp {}:{}: {}", address, port, ec.message()));
    return Ok;
}

unsigned short Server::port() const {
    boost::system::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

Status Server::serve() {
    impl_->startAccept();
    impl_->scheduleSweep();
    impl_->io.run();
    if (impl_->failure) return *impl_->failure;
    return Ok;
}

void Server::stop() { impl_->io.stop(); }

Status Server::listenAndServe(unsigned short port) {
    if (auto err = listen("", port)) return err;
    return serve();
}

}  // namespace cratelens::http
