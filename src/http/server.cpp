#include "http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
// Beast's parser trips a false -Wmaybe-uninitialized under the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <cstdio>
#include <ctime>
#include <exception>
#include <fmt/format.h>
#include <thread>

#include "common/log.hpp"
#include "common/time.hpp"
#include "http/query.hpp"

namespace cratelens::http {

namespace beast = boost::beast;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

enum class Wait { Ready, Timeout, Error };

Wait waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Wait::Timeout;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) && !(p.revents & events) ? Wait::Error : Wait::Ready;
        if (r == 0) return Wait::Timeout;
        if (errno != EINTR) return Wait::Error;
    }
}

// Header values never carry a line break onto the wire.
std::string sanitizeHeaderValue(const std::string& v) {
    std::string out = v;
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

class ConnectionChannel final : public ReplyChannel {
public:
    ConnectionChannel(int fd, bool headRequest, bool http10, bool clientKeepAlive, std::chrono::milliseconds writeTimeout)
        : fd_(fd), head_(headRequest), http10_(http10), keepAlive_(clientKeepAlive), writeTimeout_(writeTimeout) {}

    Status sendHead(int status, const Headers& headers, std::string_view body) override {
        status_ = status;
        bodyless_ = head_ || status == 304 || status == 204 || (status >= 100 && status < 200);
        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, statusText(status));
        auto length = headers.get("Content-Length");
        if (length) {
            declared_ = std::strtoull(length->c_str(), nullptr, 10);
        } else if (!bodyless_) {
            if (http10_) {
                keepAlive_ = false;  // the body ends with the connection
            } else {
                chunked_ = true;
            }
        }
        for (const auto& [name, value] : headers.fields()) out += name + ": " + sanitizeHeaderValue(value) + "\r\n";
        if (!headers.has("Date")) out += "Date: " + formatHttpDate(std::time(nullptr)) + "\r\n";
        if (chunked_) out += "Transfer-Encoding: chunked\r\n";
        if (!keepAlive_) out += "Connection: close\r\n";
        out += "\r\n";
        if (body.empty() || bodyless_) return writeAll({out});
        if (chunked_) {
            std::string size = fmt::format("{:x}\r\n", body.size());
            sent_ += body.size();
            return writeAll({out, size, body, "\r\n"});
        }
        sent_ += body.size();
        return writeAll({out, body});
    }

    Status sendBody(std::string_view data) override {
        if (bodyless_ || data.empty()) return Ok;
        sent_ += data.size();
        if (chunked_) {
            std::string size = fmt::format("{:x}\r\n", data.size());
            return writeAll({size, data, "\r\n"});
        }
        return writeAll({data});
    }

    Status sendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
        if (bodyless_ || length == 0) return Ok;
        if (chunked_) {
            if (auto err = writeAll({fmt::format("{:x}\r\n", length)})) return err;
        }
        off_t off = static_cast<off_t>(offset);
        std::uint64_t left = length;
        auto deadline = Clock::now() + writeTimeout_;
        while (left > 0) {
            ssize_t n = ::sendfile(fd_, fd, &off, static_cast<size_t>(std::min<std::uint64_t>(left, 1 << 30)));
            if (n > 0) {
                left -= static_cast<std::uint64_t>(n);
                sent_ += static_cast<std::uint64_t>(n);
                deadline = Clock::now() + writeTimeout_;
                continue;
            }
            if (n == 0) return fail(Error("sendfile: file ended before the requested range"));
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                if (waitFor(fd_, POLLOUT, deadline) != Wait::Ready) return fail(Error("write timeout"));
                continue;
            }
            return fail(Error::fromErrno("sendfile", "socket", errno));
        }
        if (chunked_) return writeAll({"\r\n"});
        return Ok;
    }

    Status finish() override {
        if (chunked_ && !broken_) return writeAll({"0\r\n\r\n"});
        return Ok;
    }

    // The body was cut short: the connection must close so that the client sees
    // an incomplete reply rather than a complete-looking one.
    void abort() { broken_ = true; keepAlive_ = false; }
    bool keepAlive() const {
        if (broken_ || !keepAlive_) return false;
        if (declared_ && !bodyless_ && *declared_ != sent_) return false;
        return true;
    }
    int status() const { return status_; }

private:
    Status fail(Error e) {
        broken_ = true;
        keepAlive_ = false;
        return e;
    }

    Status writeAll(std::initializer_list<std::string_view> pieces) {
        if (broken_) return Error("connection closed");
        iovec iov[8];
        int count = 0;
        for (auto p : pieces)
            if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
        int first = 0;
        auto deadline = Clock::now() + writeTimeout_;
        while (first < count) {
            ssize_t n = ::writev(fd_, iov + first, count - first);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) {
                    if (waitFor(fd_, POLLOUT, deadline) != Wait::Ready) return fail(Error("write timeout"));
                    continue;
                }
                return fail(Error::fromErrno("write", "socket", errno));
            }
            deadline = Clock::now() + writeTimeout_;
            size_t done = static_cast<size_t>(n);
            while (first < count && done >= iov[first].iov_len) done -= iov[first++].iov_len;
            if (first < count) {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
                iov[first].iov_len -= done;
            }
        }
        return Ok;
    }

    int fd_;
    bool head_, http10_, keepAlive_;
    std::chrono::milliseconds writeTimeout_;
    int status_ = 0;
    bool bodyless_ = false;
    bool chunked_ = false;
    bool broken_ = false;
    std::optional<std::uint64_t> declared_;
    std::uint64_t sent_ = 0;
};

// Answers a request that never reached a handler (bad, too large, too slow).
void sendPlainError(int fd, int status) {
    std::string body = fmt::format("{} {}", status, statusText(status));
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                                  "Connection: close\r\n\r\n{}",
                                  status, statusText(status), body.size(), body);
    (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void logRequest(int status, Clock::duration latency, const std::string& client, const std::string& method,
                const std::string& path) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &tm);
    double us = std::chrono::duration<double, std::micro>(latency).count();
    std::string lat = us < 1000 ? fmt::format("{:.3f}µs", us) : us < 1e6 ? fmt::format("{:.3f}ms", us / 1000)
                                                                         : fmt::format("{:.3f}s", us / 1e6);
    std::string line = fmt::format("[HTTP] {} | {:3d} | {:>13} | {:>15} | {:<7} \"{}\"\n", stamp, status, lat, client,
                                   method, path);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::atomic<int> openConnections{0};

}  // namespace

void Server::serveConnection(int fd, std::string clientAddress) {
    std::string inbuf;
    bool first = true;
    for (;;) {
        beast::http::request_parser<beast::http::string_body> parser;
        parser.header_limit(limits_.maxHeaderBytes);
        parser.body_limit(limits_.maxBodyBytes);
        parser.eager(true);

        // Wait for the request to start (idle keep-alive timeout), then for its
        // head to complete (head deadline), then for its body.
        auto deadline = Clock::now() + (first ? limits_.headDeadline : limits_.idleTimeout);
        bool started = !inbuf.empty();
        int failStatus = 0;
        for (;;) {
            if (!inbuf.empty()) {
                beast::error_code ec;
                size_t used = parser.put(asio::buffer(inbuf.data(), inbuf.size()), ec);
                inbuf.erase(0, used);
                if (!ec && parser.is_done()) break;
                if (ec && ec != beast::http::error::need_more) {
                    failStatus = ec == beast::http::error::header_limit ? 431
                               : ec == beast::http::error::body_limit   ? 413
                                                                        : 400;
                    break;
                }
                if (!parser.is_header_done() && inbuf.size() > limits_.maxHeaderBytes) {
                    failStatus = 431;
                    break;
                }
            }
            if (Wait w = waitFor(fd, POLLIN, deadline); w != Wait::Ready) {
                if (w == Wait::Timeout && started) failStatus = 408;
                else failStatus = -1;  // idle or gone: close quietly
                break;
            }
            char buf[16384];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                failStatus = started && n == 0 && !inbuf.empty() ? 400 : -1;
                break;
            }
            if (!started) {
                started = true;
                deadline = Clock::now() + limits_.headDeadline;
            }
            inbuf.append(buf, static_cast<size_t>(n));
            if (parser.is_header_done()) deadline = Clock::now() + limits_.writeTimeout;
        }
        if (failStatus > 0) sendPlainError(fd, failStatus);
        if (failStatus != 0) break;
        first = false;

        auto startTime = Clock::now();
        auto& msg = parser.get();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        size_t q = req.target.find('?');
        std::string rawPath = req.target.substr(0, q);
        if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
        for (const auto& field : msg) req.headers.add(field.name_string(), std::string(field.value()));
        req.clientAddress = clientAddress;
        auto decoded = decodePath(rawPath);
        if (!decoded || rawPath.empty() || (rawPath[0] != '/' && rawPath != "*")) {
            sendPlainError(fd, 400);
            logRequest(400, Clock::now() - startTime, clientAddress, req.method, rawPath);
            break;
        }
        req.path = *decoded;
        const bool http10 = msg.version() < 11;
        ConnectionChannel channel(fd, req.method == "HEAD", http10, parser.keep_alive(), limits_.writeTimeout);
        std::string method = req.method, path = req.path;
        Context c(std::move(req), channel);
        try {
            router_.dispatch(c);
        } catch (const std::exception& e) {
            logf("[Recovery] panic recovered: {} {}: {}", method, path, e.what());
            if (!c.began()) {
                c.resetReply();
                c.setStatus(500);
            } else {
                channel.abort();
            }
        } catch (...) {
            logf("[Recovery] panic recovered: {} {}: unknown exception", method, path);
            if (!c.began()) {
                c.resetReply();
                c.setStatus(500);
            } else {
                channel.abort();
            }
        }
        if (c.aborted()) channel.abort();
        c.finish();
        logRequest(c.began() ? channel.status() : c.status(), Clock::now() - startTime, clientAddress, method, path);
        if (!channel.keepAlive()) break;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

Status Server::listenAndServe(unsigned short port) {
    // A client that goes away mid-reply is an error on that write, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v6(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {  // no IPv6 on this host: IPv4 only
        ec.clear();
        endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port);
        if (acceptor.is_open()) acceptor.close();
        acceptor.open(endpoint.protocol(), ec);
    }
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error(fmt::format("listen tcp :{}: {}", port, ec.message()));

    for (;;) {
        asio::ip::tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (ec) {
            if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return Error("accept: " + ec.message());
        }
        std::string client;
        {
            boost::system::error_code e2;
            auto remote = socket.remote_endpoint(e2);
            if (!e2) {
                auto addr = remote.address();
                if (addr.is_v6() && addr.to_v6().is_v4_mapped())
                    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
                client = addr.to_string();
            }
        }
        int fd = socket.release(ec);
        if (ec) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        if (openConnections.load() >= limits_.maxConnections) {
            sendPlainError(fd, 503);
            ::close(fd);
            continue;
        }
        ++openConnections;
        try {
            std::thread([this, fd, client = std::move(client)]() mutable {
                serveConnection(fd, std::move(client));
                --openConnections;
            }).detach();
        } catch (const std::system_error&) {
            --openConnections;
            sendPlainError(fd, 503);
            ::close(fd);
        }
    }
}

}  // namespace cratelens::http
