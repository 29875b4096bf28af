/*
 * Writes one reply to a non-blocking socket. sendHead fixes the framing from the status, the
 * headers and the protocol version; later body and file calls follow that choice, and finish ends
 * a chunked body. A failed write marks the channel broken, which stops further writes through
 * writeAll and rules out reuse of the connection. The bytes sent are counted so that keepAlive can
 * compare them with the declared length.
 */
#include "http/connection_channel.hpp"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>

#include "common/time.hpp"
#include "http/query.hpp"

namespace cratelens::http {

using Clock = std::chrono::steady_clock;

namespace {

// Header values never carry a line break onto the wire.
std::string sanitizeHeaderValue(const std::string& v) {
    std::string out = v;
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

}  // namespace

Wait waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Recomputed each round, so interrupted polls do not stretch the deadline. The cast rounds
        // down: with 0.9 ms left the result is already Timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Wait::Timeout;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        // A hang-up alone counts as Ready, leaving it to the caller's next read or write to find
        // out what happened.
        if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) && !(p.revents & events) ? Wait::Error : Wait::Ready;
        if (r == 0) return Wait::Timeout;
        if (errno != EINTR) return Wait::Error;
    }
}

std::string plainErrorReply(int status) {
    std::string body = fmt::format("{} {}", status, statusText(status));
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                       "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n{}",
                       status, statusText(status), body.size(), body);
}

Status ConnectionChannel::sendHead(int status, const Headers& headers, std::string_view body) {
    status_ = status;
    // These replies carry no body, yet their headers, a Content-Length included, still go out.
    bodyless_ = head_ || status == 304 || status == 204 || (status >= 100 && status < 200);
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, statusText(status));
    auto length = headers.get("Content-Length");
    if (length) {
        // Remembered for keepAlive(), which compares it with the bytes really sent.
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
    // No reply is ever taken for another type than the one it names.
    if (!headers.has("X-Content-Type-Options")) out += "X-Content-Type-Options: nosniff\r\n";
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (!keepAlive_) out += "Connection: close\r\n";
    out += "\r\n";
    // An empty body must not be framed as a chunk, since a chunk of size zero ends the reply.
    if (body.empty() || bodyless_) return writeAll({out});
    sent_ += body.size();
    // Chunk sizes are hexadecimal: 300 bytes are announced as "12c".
    if (chunked_) return writeAll({out, fmt::format("{:x}\r\n", body.size()), body, "\r\n"});
    return writeAll({out, body});
}

Status ConnectionChannel::sendBody(std::string_view data) {
    // Empty data is dropped for the same reason as in sendHead: its zero-size chunk would end the
    // body early.
    if (bodyless_ || data.empty()) return Ok;
    sent_ += data.size();
    if (chunked_) return writeAll({fmt::format("{:x}\r\n", data.size()), data, "\r\n"});
    return writeAll({data});
}

Status ConnectionChannel::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
    if (bodyless_ || length == 0) return Ok;
    if (chunked_) {
        // The whole range is one chunk, so its size is promised before the first byte is read from
        // the file.
        if (auto err = writeAll({fmt::format("{:x}\r\n", length)})) return err;
    }
    off_t off = static_cast<off_t>(offset);
    std::uint64_t left = length;
    auto lastProgress = Clock::now();
    while (left > 0) {
        // sendfile advances off itself and leaves the descriptor's own position alone, so a
        // partial send resumes at the right place.
        ssize_t n = ::sendfile(fd_, fd, &off, static_cast<size_t>(std::min<std::uint64_t>(left, 1 << 30)));
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            sent_ += static_cast<std::uint64_t>(n);
            // The timeout measures time without progress, not the whole transfer, so a slow client
            // that keeps reading is not cut off.
            lastProgress = Clock::now();
            continue;
        }
        // The promised length can no longer be met, so the connection is given up.
        if (n == 0) return fail(Error("sendfile: file ended before the requested range"));
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (!awaitWritable(lastProgress)) return fail(Error("write timeout"));
            continue;
        }
        return fail(Error::fromErrno("sendfile", "socket", errno));
    }
    if (chunked_) return writeAll({"\r\n"});
    return Ok;
}

Status ConnectionChannel::finish() {
    // A broken reply gets no last chunk, which would make it look complete.
    if (chunked_ && !broken_) return writeAll({"0\r\n\r\n"});
    return Ok;
}

bool ConnectionChannel::clientGone() {
    if (gone_) return true;
    const auto now = Clock::now();
    // Between polls the answer is false without asking the socket; once the client is found gone,
    // the answer stays true.
    if (now < nextGoneCheck_) return false;
    nextGoneCheck_ = now + std::chrono::milliseconds(5);
    // The zero timeout below keeps this from blocking. Hang-up and error flags are reported by
    // poll even though they are not requested.
    pollfd p{fd_, POLLRDHUP, 0};
    int r;
    while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) gone_ = true;
    return gone_;
}

bool ConnectionChannel::keepAlive() const {
    if (broken_ || !keepAlive_) return false;
    // If 100 bytes were declared and 60 sent, the client would take the next reply's first 40
    // bytes as the rest of this body. Bodyless replies are exempt: a HEAD reply may declare a
    // length and send nothing.
    if (declared_ && !bodyless_ && *declared_ != sent_) return false;
    return true;
}

Status ConnectionChannel::fail(Error e) {
    broken_ = true;
    keepAlive_ = false;
    return e;
}

bool ConnectionChannel::awaitWritable(Clock::time_point lastProgress) {
    const auto limit = lastProgress + writeTimeout_;
    // The shorter timeout matters only when there is a callback to ask and it really is shorter.
    const bool mayCrowd = crowded_ && crowdedWriteTimeout_ < writeTimeout_;
    const auto crowdedLimit = lastProgress + crowdedWriteTimeout_;
    for (;;) {
        auto now = Clock::now();
        if (now >= limit) return false;
        auto until = limit;
        if (mayCrowd) {
            // With timeouts of 30 s and 5 s, the callback is first asked after 5 s without
            // progress, then about every 250 ms, and at 30 s the wait ends regardless.
            if (now >= crowdedLimit && crowded_()) return false;
            // Past the shorter timeout, whether others wait is asked again now and then.
            until = std::min(limit, now < crowdedLimit ? crowdedLimit : now + std::chrono::milliseconds(250));
        }
        switch (waitFor(fd_, POLLOUT, until)) {
            case Wait::Ready: return true;
            case Wait::Error: return false;
            case Wait::Timeout: break;
        }
    }
}

// Takes at most eight non-empty pieces, the size of iov; the callers here pass four or fewer. The
// pieces are views and must stay valid until the call returns.
Status ConnectionChannel::writeAll(std::initializer_list<std::string_view> pieces) {
    if (broken_) return Error("connection closed");
    iovec iov[8];
    int count = 0;
    for (auto p : pieces)
        if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
    int first = 0;
    auto lastProgress = Clock::now();
    while (first < count) {
        ssize_t n = ::writev(fd_, iov + first, count - first);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                if (!awaitWritable(lastProgress)) return fail(Error("write timeout"));
                continue;
            }
            return fail(Error::fromErrno("write", "socket", errno));
        }
        lastProgress = Clock::now();
        // After a short write, finished pieces are skipped and the next one is trimmed: with
        // pieces of 10 and 20 bytes and 15 written, the second continues at offset 5 with 15 left.
        size_t done = static_cast<size_t>(n);
        while (first < count && done >= iov[first].iov_len) done -= iov[first++].iov_len;
        if (first < count) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
            iov[first].iov_len -= done;
        }
    }
    return Ok;
}

}  // namespace cratelens::http
