/*
 * Copies a file range into the recorded body, and builds a GET request from a target string for
 * handlers to run on.
 */
#include "support/recording_channel.hpp"

#include <unistd.h>

#include "http/query.hpp"

namespace cratelens::testing {

Status RecordingChannel::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
    std::string buf(length, '\0');
    ssize_t n = ::pread(fd, buf.data(), length, static_cast<off_t>(offset));
    if (n < 0) return Error::fromErrno("pread", "test", errno);
    if (static_cast<std::uint64_t>(n) != length) return Error("short file");
    // The bytes are recorded before the failure check, so a write reported as failed still shows
    // in `body`.
    body.append(buf);
    return failAfter(length);
}

namespace {
http::Request makeRequest(const std::string& target, http::Headers headers) {
    http::Request r;
    r.method = "GET";
    r.target = target;
    size_t q = target.find('?');
    r.path = *http::decodePath(target.substr(0, q));
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.headers = std::move(headers);
    return r;
}
}  // namespace

// `channel` is declared before `context`, so it exists when the context is built over it.
TestRequest::TestRequest(std::string target, http::Headers headers)
    : context(makeRequest(target, std::move(headers)), channel) {}

}  // namespace cratelens::testing
