#pragma once
// How much of the handlers' processor time each client has had of late, so
// that a client taking more than its share can be served behind the others.
//
// Each client's handler time decays by half every `halfLife`: what counts is
// the last few seconds. A client is above its share when at least one other
// client has had time too and its own exceeds the mean by a margin; it stays
// so until it falls back under the mean, so that it does not flip on every
// request.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace cratelens::http {

class ClientShares {
public:
    using Clock = std::chrono::steady_clock;

    explicit ClientShares(std::chrono::milliseconds halfLife = std::chrono::milliseconds(1000));

    // Adds handler time spent for the client.
    void charge(const std::string& client, std::chrono::nanoseconds used, Clock::time_point now = Clock::now());
    // Whether the client has had more than its share.
    bool aboveShare(const std::string& client, Clock::time_point now = Clock::now());

private:
    struct Share {
        double used = 0;  // seconds, decayed up to `at`
        Clock::time_point at;
        bool above = false;
    };
    double decayed(Share& s, Clock::time_point now) const;
    // Decays every client, forgets those with next to nothing, and notes the mean.
    void review(Clock::time_point now);

    const double halfLifeSeconds_;
    std::mutex mu_;
    std::unordered_map<std::string, Share> shares_;
    Clock::time_point reviewed_{};
    double mean_ = 0;  // among the clients that count, as of the last review
    std::size_t counted_ = 0;
};

}  // namespace cratelens::http
