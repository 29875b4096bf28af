// The HTTP server's guarantees, against a real server on a loopback port with
// small limits: framing, recovery, the size limits, the deadlines, the
// connection cap, the write timeouts and the handlers' fair shares.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/client_address.hpp"
#include "http/connection_channel.hpp"
#include "http/request_reader.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/expect_ok.hpp"

namespace {

using namespace std::chrono_literals;
using cratelens::http::Context;
using cratelens::http::Router;
using cratelens::http::Server;
using cratelens::http::ServerLimits;
using Clock = std::chrono::steady_clock;

// Timings short enough for a deadline to pass within a test, and sizes small enough to exceed with
// little data. Tests that need a limit out of the way raise it on their own copy.
ServerLimits smallLimits() {
    ServerLimits l;
    l.headDeadline = 500ms;
    l.bodyDeadline = 500ms;
    l.idleTimeout = 500ms;
    l.writeTimeout = 300ms;
    l.lingerTime = 500ms;
    l.maxHeaderBytes = 1024;
    l.maxBodyBytes = 1024;
    l.maxConnections = 8;
    l.maxHandlerThreads = 4;
    return l;
}

// Runs a server on its own thread for the life of the object. What the handlers capture must be
// declared before it, so that it is destroyed after the server has stopped.
class TestServer {
public:
    TestServer(const Router& router, ServerLimits limits) : server_(router, limits) {
        // Port 0 lets the system choose a free one. Listening happens here and not on the thread,
        // so port() is known and clients can connect as soon as the constructor returns.
        auto err = server_.listen("127.0.0.1", 0);
        EXPECT_OK(err);
        thread_ = std::thread([this] { (void)server_.serve(); });
    }
    ~TestServer() {
        // serve() returns only once stopped, so the stop has to come before the join or the join
        // would wait for ever.
        server_.stop();
        thread_.join();
    }
    unsigned short port() const { return server_.port(); }

private:
    Server server_;
    std::thread thread_;
};

// How a read ended. Timeout also stands for a read that stopped early because its marker was seen,
// so it means only that the connection had not ended.
enum class End { Eof, Reset, Timeout };

struct Received {
    std::string data;
    End end;
};

// A bare blocking socket, so tests control exactly which bytes are sent and can tell a clean close
// from a reset.
class Client {
public:
    // `from`: the loopback address the client connects from (another user).
    explicit Client(unsigned short port, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (from) {
            // The local port stays zero, so the system picks one; only the source address is
            // fixed, which makes the server see a different peer.
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~Client() { ::close(fd_); }
    int fd() const { return fd_; }

    void send(std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
            // would end the test process.
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            // Gives up quietly, because a server that refuses a request may close before all of it
            // is sent. The test judges by the reply.
            if (n <= 0) return;
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Reads until the server closes (or resets), `marker` was seen, or the time is up.
    Received read(std::chrono::milliseconds timeout = 10s, std::string_view marker = {}) {
        Received r{{}, End::Timeout};
        auto until = Clock::now() + timeout;
        for (;;) {
            // Looked for in everything received so far, so a marker split over two receives is
            // still found.
            if (!marker.empty() && r.data.find(marker) != std::string::npos) return r;
            // Recomputed on each pass, so the timeout bounds the whole read and not each wait for
            // more bytes.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return r;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the time check above decides
            // whether to stop.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) {
                r.end = End::Eof;
                return r;
            }
            if (n < 0) {
                r.end = End::Reset;
                return r;
            }
            r.data.append(buf, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
};

// The extra text must be whole header lines, each with its own CRLF, since the blank line that
// ends the head follows directly.
std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

Router testRouter() {
    Router r;
    // Test routes: a reply that fails closes its connection, which the test sees.
    r.get("/ok", [](Context& c) { (void)c.sendText(200, "ok"); });
    // Two writes without a length, so the server has to choose how to mark the end of the body.
    r.get("/stream", [](Context& c) {
        c.setHeader("Content-Type", "text/plain");
        (void)c.write("hello ");
        (void)c.write("world");
    });
    // Promises ten bytes and gives five, which leaves the client unable to tell where a next reply
    // would begin.
    r.get("/short", [](Context& c) {
        c.setHeader("Content-Length", "10");
        (void)c.write("12345");
    });
    r.get("/throw-early", [](Context&) { throw std::runtime_error("boom"); });
    // Throws after body bytes were written, when the status can no longer be changed to 500.
    r.get("/throw-late", [](Context& c) {
        (void)c.write("partial");
        throw std::runtime_error("boom");
    });
    return r;
}

TEST(HttpServer, ReplyFramingFollowsTheClientAndTheHandler) {
    Router router = testRouter();
    TestServer server(router, smallLimits());
    struct Case {
        const char* name;
        std::string request;
        std::vector<std::string> expected;  // pieces the reply must hold
        std::string absent;                 // a piece it must not hold
        bool closes;                        // the server ends the connection after the reply
    };
    // Chunk sizes count the bytes of each write: "hello " is 6, "world" is 5 and "partial" is 7. A
    // chunk of size zero ends the body, so its absence is what tells a client the reply was cut.
    const Case cases[] = {
        {"HTTP/1.1 stream is chunked and kept alive", get("/stream"),
         {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n"}, "Connection: close",
         false},
        {"HTTP/1.0 stream ends with the connection", "GET /stream HTTP/1.0\r\n\r\n",
         {"HTTP/1.1 200 OK\r\n", "Connection: close\r\n", "\r\n\r\nhello world"}, "chunked", true},
        {"whole reply carries its length", get("/ok"), {"Content-Length: 2\r\n", "\r\n\r\nok"}, "chunked", false},
        {"HEAD has no body", "HEAD /ok HTTP/1.1\r\nHost: x\r\n\r\n", {"Content-Length: 2\r\n"}, "\r\n\r\nok", false},
        {"a body shorter than its Content-Length closes the connection", get("/short"),
         {"Content-Length: 10\r\n", "\r\n\r\n12345"}, "chunked", true},
        {"an exception before the reply gives 500 and keeps the connection", get("/throw-early"),
         {"HTTP/1.1 500 Internal Server Error\r\n", "Content-Length: 0\r\n"}, "chunked", false},
        {"an exception mid-reply cuts it without its last chunk", get("/throw-late"), {"7\r\npartial\r\n"}, "0\r\n\r\n",
         true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Client client(server.port());
        client.send(tc.request);
        // A kept-alive connection answers a second request; a closed one ends.
        if (!tc.closes) client.send(get("/ok", "Connection: close\r\n"));
        // Reads to the end of the connection in either case: the follow-up request on a kept
        // connection asks for it to be closed.
        Received r = client.read();
        EXPECT_EQ(r.end, End::Eof);
        for (const auto& piece : tc.expected) EXPECT_NE(r.data.find(piece), std::string::npos) << r.data;
        // Limits the search for the absent piece to the first reply. The follow-up's own reply may
        // hold "Connection: close" and the body "ok", which would be false matches.
        auto firstReplyEnd = tc.closes ? r.data.size() : r.data.rfind("HTTP/1.1 200 OK");
        EXPECT_EQ(r.data.substr(0, firstReplyEnd).find(tc.absent), std::string::npos) << r.data;
        std::size_t replies = 0;
        // Counts status lines, so a follow-up that went unanswered or a reply sent twice both show
        // up.
        for (auto at = r.data.find("HTTP/1.1 "); at != std::string::npos; at = r.data.find("HTTP/1.1 ", at + 1)) ++replies;
        EXPECT_EQ(replies, tc.closes ? 1u : 2u) << r.data;
    }
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
    Router router = testRouter();
    TestServer server(router, smallLimits());
    Client client(server.port());
    // All three go out in one send, so the later requests can reach the server before it has
    // answered the first.
    client.send(get("/ok") + get("/stream") + get("/ok", "Connection: close\r\n"));
    Received r = client.read();
    EXPECT_EQ(r.end, End::Eof);
    // The third reply is searched for from the end, because its body is the same as the first
    // one's.
    auto first = r.data.find("ok"), second = r.data.find("hello"), third = r.data.rfind("\r\n\r\nok");
    EXPECT_TRUE(first < second && second < third) << r.data;
}

// Closing a TCP socket with unread input can send a reset that destroys a reply still on its way.
// Each case therefore wants the full status, a single reply and a clean end.
TEST(HttpServer, RefusedRequestsAreAnsweredBeforeTheConnectionCloses) {
    Router router = testRouter();
    TestServer server(router, smallLimits());
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    // The body and head caps are 1024 bytes each. The chunk size 800 is hexadecimal, 2048 bytes,
    // and so is over the cap in one chunk.
    const Case cases[] = {
        {"body over the cap, sent whole",
         "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000000, 'b'), "413"},
        {"chunked body over the cap",
         "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(0x800, 'b') + "\r\n",
         "413"},
        {"head over the cap", "GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n", "431"},
        {"not HTTP", "NONSENSE\r\n\r\n", "400"},
        {"a path that does not decode", get("/a%zz"), "400"},
        {"a NUL in the path", get("/ok%00.css"), "400"},
        // A body whose end we cannot know: the bytes after it are never taken for a request.
        {"Transfer-Encoding identity beside a Content-Length",
         "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello" + get("/ok"),
         "400"},
        {"a coding we do not decode", "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + get("/ok"),
         "400"},
        {"chunked not last", "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + get("/ok"),
         "400"},
        {"chunked twice over two fields",
         "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             get("/ok"),
         "400"},
        {"an empty Transfer-Encoding",
         "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\nContent-Length: 0\r\n\r\n" + get("/ok"), "400"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Client client(server.port());
        client.send(tc.request);
        Received r = client.read();
        // The reply arrives whole and the connection ends cleanly, not with a reset.
        EXPECT_EQ(r.data.rfind(std::string("HTTP/1.1 ") + tc.status, 0), 0u) << r.data;
        // Some cases put a valid GET after the doubtful body. A second status line would mean
        // those bytes had been served as a request of their own.
        EXPECT_EQ(r.data.find("HTTP/1.1 ", 1), std::string::npos) << r.data;
        EXPECT_EQ(r.end, End::Eof);
    }
    // A chunked body, in any case, is read and the connection carries on.
    Client client(server.port());
    client.send("GET /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n" +
                get("/ok", "Connection: close\r\n"));
    Received r = client.read();
    EXPECT_EQ(r.data.rfind("HTTP/1.1 200 OK", 0), 0u) << r.data;
    // The last status line is not the first one, so both the chunked request and the one after it
    // were answered.
    EXPECT_NE(r.data.rfind("HTTP/1.1 200 OK"), 0u) << r.data;
}

// Deadlines must bound a whole head or body. If each byte restarted the clock, a client sending
// one every 100 ms would never reach the 500 ms limit.
TEST(HttpServer, DeadlinesCutSlowAndIdleClients) {
    Router router = testRouter();
    ServerLimits limits = smallLimits();
    TestServer server(router, limits);
    // Sends `prefix`, then drips `drip` one byte at a time every 100 ms until
    // the server answers or closes; gives what came back and when.
    auto dripUntilCut = [&](const std::string& prefix, const std::string& drip) {
        Client client(server.port());
        client.send(prefix);
        auto start = Clock::now();
        for (char c : drip) {
            // Doubles as the pause between bytes: it waits up to 100 ms and notices at once if the
            // server answers or closes.
            Received r = client.read(100ms);
            if (r.end == End::Timeout && !r.data.empty()) {
                // The reply came; its close may come a moment later.
                Received rest = client.read();
                r.data += rest.data;
                r.end = rest.end;
            }
            // Anything received or any end of the connection stops the drip, so the time returned
            // is when the server acted.
            if (r.end != End::Timeout || !r.data.empty()) return std::make_pair(r, Clock::now() - start);
            client.send(std::string(1, c));
        }
        // Reached at once when there is nothing to drip, as for the silent connection; then the
        // read itself waits for the server to close.
        return std::make_pair(client.read(), Clock::now() - start);
    };
    struct Case {
        const char* name;
        std::string prefix, drip;
        const char* reply;  // the reply's start, "" for a quiet close
    };
    // A hundred bytes at one per 100 ms would take 10 s, far beyond the 500 ms deadlines.
    const Case cases[] = {
        {"a head that keeps trickling in", "GET /ok HTTP/1.1\r\nX-Slow: ", std::string(100, 'a'), "HTTP/1.1 408"},
        {"a body that keeps trickling in", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
         std::string(100, 'b'), "HTTP/1.1 408"},
        {"a connection that never sends", "", "", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto [r, took] = dripUntilCut(tc.prefix, tc.drip);
        EXPECT_EQ(r.data.rfind(tc.reply, 0), 0u) << r.data;
        // Every string starts with the empty one, so the check above proves nothing for a quiet
        // close and emptiness is tested on its own.
        if (!*tc.reply) { EXPECT_EQ(r.data, ""); }
        EXPECT_EQ(r.end, End::Eof);
        // Cut by the deadline, long before the drip would have ended (10 s).
        EXPECT_LT(took, 5s);
    }

    // A kept-alive connection is closed quietly once idle past its timeout.
    Client client(server.port());
    client.send(get("/ok"));
    // Stops at the body rather than waiting for the close, so the next read sees only what happens
    // while the connection is idle.
    Received r = client.read(10s, "\r\n\r\nok");
    ASSERT_NE(r.data.find("\r\n\r\nok"), std::string::npos);
    r = client.read();
    EXPECT_EQ(r.data, "");
    EXPECT_EQ(r.end, End::Eof);
}

TEST(HttpServer, PastTheConnectionCapClientsAreTold503AndServedAgainOnceRoomIsMade) {
    Router router = testRouter();
    ServerLimits limits = smallLimits();
    limits.maxConnections = 3;
    limits.headDeadline = 20s;  // the holders stay until closed
    TestServer server(router, limits);
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < 3; ++i) {
        holders.push_back(std::make_unique<Client>(server.port()));
        // A request line without the end of its head keeps the connection occupied until the head
        // deadline, which is raised above for that reason.
        holders.back()->send("GET /ok HTTP/1.1\r\n");  // begun, never finished
    }
    // Gives the server time to count the holders before anyone else connects.
    std::this_thread::sleep_for(100ms);
    // Repeated to show that a refused client leaves the count as it was and the refusals carry on.
    for (int i = 0; i < 3; ++i) {
        Client extra(server.port());
        extra.send(get("/ok"));
        Received r = extra.read();
        EXPECT_EQ(r.data.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << r.data;
        EXPECT_EQ(r.end, End::Eof);
    }
    // Destroying the client closes its socket, which frees one of the three places; the pause
    // after it lets the server notice.
    holders.pop_back();
    std::this_thread::sleep_for(200ms);
    Client client(server.port());
    client.send(get("/ok", "Connection: close\r\n"));
    EXPECT_NE(client.read().data.find("\r\n\r\nok"), std::string::npos);
}

TEST(HttpServer, AWriteWithoutProgressEndsTheReply) {
    // Set on a handler thread and read by the test's own, hence atomic. It is declared before the
    // server so that it outlives the handlers using it.
    std::atomic<bool> failed{false};
    Router router;
    router.get("/flood", [&](Context& c) {
        std::string chunk(64 * 1024, 'x');
        // 4096 chunks of 64 KiB make 256 MiB, far more than socket buffers take in, so with a
        // client that never reads the write has to stall.
        for (int i = 0; i < 4096; ++i) {
            // write gives an error when it fails, so a true value here means the reply has ended.
            if (c.write(chunk)) {
                failed = true;
                return;
            }
        }
    });
    router.get("/ok", [](Context& c) { (void)c.sendText(200, "ok"); });
    TestServer server(router, smallLimits());
    Client reader(server.port());
    int small = 4096;
    ::setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    reader.send(get("/flood"));
    auto until = Clock::now() + 20s;
    while (!failed && Clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(failed);
    // A second client shows that the failed reply did not take the server down with it.
    Client other(server.port());
    other.send(get("/ok", "Connection: close\r\n"));
    EXPECT_NE(other.read().data.find("\r\n\r\nok"), std::string::npos);
}

TEST(HttpServer, QuickRoutesAnswerWhileEveryHandlerThreadIsBusy) {
    std::atomic<bool> release{false};
    std::atomic<int> blocked{0};
    Router router;
    router.get("/block", [&](Context& c) {
        ++blocked;
        while (!release) std::this_thread::sleep_for(5ms);
        (void)c.sendText(200, "done");
    });
    // Registered as quick, so it has to answer although the only handler thread is held by /block.
    router.getQuick("/ping", [](Context& c) { (void)c.sendText(200, "pong"); });
    ServerLimits limits = smallLimits();
    limits.maxHandlerThreads = 1;
    TestServer server(router, limits);
    Client busy(server.port());
    busy.send(get("/block"));
    while (blocked == 0) std::this_thread::sleep_for(5ms);
    Client ping(server.port());
    ping.send(get("/ping", "Connection: close\r\n"));
    EXPECT_NE(ping.read(5s).data.find("\r\n\r\npong"), std::string::npos);
    // Must be set before the server is destroyed, because the blocked handler loops until it sees
    // this.
    release = true;
    // Waits for the marker, since this connection is kept alive and would otherwise end only at
    // its idle timeout.
    EXPECT_NE(busy.read(5s, "done").data.find("done"), std::string::npos);
}

// A client is its address, or the one a reverse proxy on this host forwarded.
TEST(HttpServer, ClientAddressIsThePeerOrWhatALocalProxyForwarded) {
    struct Case {
        const char* peer;
        std::vector<std::pair<const char*, const char*>> fields;
        const char* client;
    };
    // The last address in the list counts, also across repeated fields and with spaces around it.
    // Text that is not an address falls back to X-Real-IP and then to the peer, and an IPv4
    // address mapped into IPv6 is given in its plain form.
    const Case cases[] = {
        {"127.0.0.1", {}, "127.0.0.1"},
        {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
        {"::1", {{"X-Forwarded-For", "10.0.0.1, 203.0.113.9"}}, "203.0.113.9"},
        {"127.0.0.1", {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "10.0.0.1,  2001:db8::7 "}}, "2001:db8::7"},
        {"127.0.0.1", {{"X-Real-IP", "198.51.100.4"}}, "198.51.100.4"},
        {"127.0.0.1", {{"X-Forwarded-For", "not an address"}, {"X-Real-IP", "198.51.100.4"}}, "198.51.100.4"},
        {"127.0.0.1", {{"X-Forwarded-For", "::ffff:192.0.2.1"}}, "192.0.2.1"},
        {"127.0.0.1", {{"X-Forwarded-For", "garbage"}}, "127.0.0.1"},
        // Only a proxy on this host is believed.
        {"192.0.2.50", {{"X-Forwarded-For", "203.0.113.9"}, {"X-Real-IP", "203.0.113.9"}}, "192.0.2.50"},
    };
    for (const auto& tc : cases) {
        cratelens::http::RequestReader::Message msg;
        // insert keeps fields of the same name side by side; setting them would leave only the
        // last and spoil the case with two X-Forwarded-For fields.
        for (const auto& [name, value] : tc.fields) msg.insert(name, value);
        EXPECT_EQ(cratelens::http::clientAddress(tc.peer, msg), tc.client) << tc.peer;
    }
}

// Handlers blocked until released; counts those started.
struct Blocker {
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    // The route captures this object, so a Blocker must be declared before the server that uses it
    // and released before that server stops.
    void install(Router& router) {
        router.get("/block", [this](Context& c) {
            ++started;
            while (!release) std::this_thread::sleep_for(5ms);
            (void)c.sendText(200, "done");
        });
    }
};

// With four threads, the first client gets two and the second one. That makes three busy, and the
// fourth is held back for a client that has none running, even though the second client is below
// its own cap of two.
TEST(HttpServer, AClientHoldsNoMoreHandlersThanItsShare) {
    Blocker blocker;
    Router router = testRouter();
    blocker.install(router);
    ServerLimits limits = smallLimits();
    limits.maxHandlerThreads = 4;
    limits.maxHandlersPerClient = 2;
    limits.handlersKeptForNewClients = 1;
    limits.maxConnections = 32;
    TestServer server(router, limits);
    auto waitStarted = [&](int n) {
        // Waits up to 2 s for the expected count, then a little longer, so that a handler started
        // beyond the limit is counted too.
        for (int i = 0; i < 200 && blocker.started < n; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);  // one past the cap would start by now
        return blocker.started.load();
    };
    struct Sender {
        const char* from;
        const char* forwarded;  // X-Forwarded-For, "" for none
    };
    // Four requests from one user behind the local proxy, then four straight from another address.
    std::vector<std::unique_ptr<Client>> hogs;
    // The count is a running total: two after the first round, then one more for the second, which
    // makes three.
    const std::pair<Sender, int> rounds[] = {
        {{"127.0.0.1", "203.0.113.9"}, 2},  // two run: its cap
        {{"127.0.0.3", ""}, 3},             // one runs: the last thread is kept for clients holding none
    };
    for (auto [s, expected] : rounds) {
        for (int i = 0; i < 4; ++i) {
            hogs.push_back(std::make_unique<Client>(server.port(), s.from));
            // The field is added only when there is an address to forward; without it the client
            // is known by the address it connects from.
            hogs.back()->send(get("/block", *s.forwarded ? std::string("X-Forwarded-For: ") + s.forwarded + "\r\n" : ""));
        }
        EXPECT_EQ(waitStarted(expected), expected) << s.from;
    }
    // The kept thread answers someone else behind the same proxy at once.
    Client other(server.port());
    other.send(get("/ok", "X-Forwarded-For: 198.51.100.4\r\nConnection: close\r\n"));
    EXPECT_NE(other.read(5s).data.find("\r\n\r\nok"), std::string::npos);
    // The first user's next request waits its turn behind its own.
    Client same(server.port());
    // The last forwarded address is the first user's, so this new connection counts against the
    // two handlers that user already holds.
    same.send(get("/ok", "X-Forwarded-For: 10.0.0.1, 203.0.113.9\r\nConnection: close\r\n"));
    // Silence for 300 ms shows that the request is queued and not refused; it is answered after
    // the release below.
    EXPECT_EQ(same.read(300ms).data, "");
    EXPECT_EQ(blocker.started, 3);
    blocker.release = true;
    // All eight blocked requests finish, including those that never had a thread until now, so
    // going over a share delays a request without losing it.
    for (auto& hog : hogs) EXPECT_NE(hog->read(5s, "done").data.find("done"), std::string::npos);
    EXPECT_NE(same.read(5s).data.find("\r\n\r\nok"), std::string::npos);
}

TEST(HttpServer, AStalledReplyIsCutSoonerWhileOthersWait) {
    Router router = testRouter();
    router.get("/flood", [](Context& c) {
        std::string chunk(64 * 1024, 'x');
        for (int i = 0; i < 4096; ++i)
            if (c.write(chunk)) return;
    });
    ServerLimits limits = smallLimits();
    // The ordinary timeout is far beyond the length of the test, so only the crowded one can free
    // the thread in time.
    limits.writeTimeout = 60s;
    limits.crowdedWriteTimeout = 300ms;
    limits.maxHandlerThreads = 1;
    // With a single thread, keeping one for new clients would leave none for general use.
    limits.handlersKeptForNewClients = 0;
    TestServer server(router, limits);
    Client stalled(server.port());
    int small = 4096;
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    stalled.send(get("/flood"));
    std::this_thread::sleep_for(500ms);  // alone, it keeps its thread past the shorter timeout
    // Another source address makes this a different client, so its request waits for the thread
    // and not for a share used up by the stalled one.
    Client other(server.port(), "127.0.0.2");
    // The only thread is stuck in the flood, so an answer here means that the stalled reply was
    // cut.
    auto start = Clock::now();
    other.send(get("/ok", "Connection: close\r\n"));
    EXPECT_NE(other.read(10s).data.find("\r\n\r\nok"), std::string::npos);
    // Well before the 60 s write timeout.
    EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace

// The channel notices a client that closed its side without anything being
// written to it; asked again at once, it answers without a new poll.
TEST(HttpServer, ChannelTellsWhenTheClientHasGone) {
    // Once with the peer closing altogether and once with it shutting down only its sending side;
    // both must be noticed as gone.
    for (bool halfClose : {false, true}) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        cratelens::http::ConnectionChannel channel(fds[0], false, false, true, std::chrono::seconds(1));
        // An open peer that has merely sent nothing must not be taken for one that left.
        EXPECT_FALSE(channel.clientGone());
        if (halfClose) {
            ::shutdown(fds[1], SHUT_WR);
        } else {
            ::close(fds[1]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(channel.clientGone()) << halfClose;
        EXPECT_TRUE(channel.clientGone()) << halfClose;
        ::close(fds[0]);
        // After a full close this descriptor is already closed, and its number may since belong to
        // something else, so it is closed here only in the other case.
        if (halfClose) ::close(fds[1]);
    }
}
