#pragma once
// A reply channel that keeps what a handler sent, for tests that drive handlers
// without a network.
#include <string>

#include "http/context.hpp"

namespace cratelens::testing {

class RecordingChannel final : public http::ReplyChannel {
public:
    Status sendHead(int status, const http::Headers& headers, std::string_view body) override {
        headSent = true;
        this->status = status;
        this->headers = headers;
        this->body.append(body);
        return Ok;
    }
    Status sendBody(std::string_view data) override {
        body.append(data);
        return failAfter(data.size());
    }
    Status sendFile(int fd, std::uint64_t offset, std::uint64_t length) override;
    Status finish() override {
        finished = true;
        return Ok;
    }
    bool clientGone() override { return gone; }

    bool headSent = false;
    bool finished = false;
    int status = 0;
    http::Headers headers;
    std::string body;
    // When set, a body write fails once this many bytes went out (a client that left).
    std::optional<std::uint64_t> failAfterBytes;
    // The client closed its side of the connection.
    bool gone = false;

private:
    Status failAfter(std::uint64_t) {
        if (failAfterBytes && body.size() >= *failAfterBytes) return Error("write: broken pipe");
        return Ok;
    }
};

// A request context over a RecordingChannel.
struct TestRequest {
    explicit TestRequest(std::string target, http::Headers headers = {});
    RecordingChannel channel;
    http::Context context;
};

}  // namespace cratelens::testing
