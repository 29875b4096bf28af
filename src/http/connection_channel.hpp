#pragma once
// A reply written onto a connected, non-blocking socket: our own HTTP/1.1
// framing (Content-Length when the handler set one, chunked otherwise, or the
// end of the connection for an HTTP/1.0 client), small replies in one write,
// sendfile for file ranges, and a write that makes no progress for the write
// timeout ends the connection; while other requests wait for a handler, the
// shorter crowded-write timeout applies, so a client that stopped reading does
// not keep a thread others need.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "http/context.hpp"

namespace cratelens::http {

enum class Wait { Ready, Timeout, Error };
// Waits for `events` (POLLIN, POLLOUT) on `fd` until `deadline`.
Wait waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline);

class ConnectionChannel final : public ReplyChannel {
public:
    // `crowded` tells whether other requests wait for a handler (none when empty).
    ConnectionChannel(int fd, bool headRequest, bool http10, bool clientKeepAlive, std::chrono::milliseconds writeTimeout,
                      std::function<bool()> crowded = {}, std::chrono::milliseconds crowdedWriteTimeout = {})
        : fd_(fd), head_(headRequest), http10_(http10), keepAlive_(clientKeepAlive), writeTimeout_(writeTimeout),
          crowded_(std::move(crowded)), crowdedWriteTimeout_(crowdedWriteTimeout) {}

    Status sendHead(int status, const Headers& headers, std::string_view body) override;
    Status sendBody(std::string_view data) override;
    Status sendFile(int fd, std::uint64_t offset, std::uint64_t length) override;
    Status finish() override;
    // The client closed its side (or the connection failed): one poll for
    // POLLRDHUP, at most every few milliseconds however often it is asked.
    bool clientGone() override;

    // The body was cut short: the connection must close so that the client sees
    // an incomplete reply rather than a complete-looking one.
    void abort() { broken_ = true; keepAlive_ = false; }
    // Whether the connection may carry another request: the client asked for it,
    // nothing failed, and a declared Content-Length was met exactly.
    bool keepAlive() const;
    int status() const { return status_; }

private:
    Status fail(Error e);
    // Waits until the socket takes more; false when the write has made no
    // progress since `lastProgress` for longer than the timeout in force.
    bool awaitWritable(std::chrono::steady_clock::time_point lastProgress);
    Status writeAll(std::initializer_list<std::string_view> pieces);

    int fd_;
    bool head_, http10_, keepAlive_;
    std::chrono::milliseconds writeTimeout_;
    std::function<bool()> crowded_;
    std::chrono::milliseconds crowdedWriteTimeout_;
    int status_ = 0;
    bool bodyless_ = false;
    bool chunked_ = false;
    bool broken_ = false;
    std::optional<std::uint64_t> declared_;
    std::uint64_t sent_ = 0;
    bool gone_ = false;
    std::chrono::steady_clock::time_point nextGoneCheck_{};
};

// The whole reply to a request that never reached a handler (bad, too large,
// too slow, or past the connection cap), with "Connection: close".
std::string plainErrorReply(int status);

}  // namespace cratelens::http
