/*
 * Lets background loops sleep until told to stop. A count of deliveries and a closed flag, both
 * under one mutex, decide how a wait ends, and runEvery() takes a timeout as its tick.
 */
#include "common/background.hpp"

namespace cratelens {

void StopSignal::deliver() {
    {
        std::lock_guard lock(mu_);
        ++pending_;
    }
    cv_.notify_one();
}

void StopSignal::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

StopSignal::Outcome StopSignal::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return pending_ > 0 || closed_; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        cv_.wait(lock, ready);
    } else if (!cv_.wait_until(lock, deadline, ready)) {
        return Outcome::TimedOut;
    }
    // Deliveries go before the close: with two pending on a closed signal, two waits give
    // Delivered and the third Closed.
    if (pending_ > 0) {
        --pending_;
        return Outcome::Delivered;
    }
    return Outcome::Closed;
}

void runEvery(std::chrono::nanoseconds period, StopSignal& stop, const std::function<void()>& fn) {
    auto next = std::chrono::steady_clock::now() + period;
    while (stop.waitUntil(next) == StopSignal::Outcome::TimedOut) {
        fn();
        // A ticker drops ticks that a slow run missed rather than bunching them.
        auto now = std::chrono::steady_clock::now();
        // With a 10 s period, a run due at 10 that ends at 35 moves next to 40.
        next += period;
        while (next <= now) next += period;
    }
}

}  // namespace cratelens
