#pragma once
// The small pieces background tasks are made of: a stop signal that tasks wait
// on, and a ticker.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace cratelens {

// A signal without payload. deliver() wakes exactly one waiter (or the next one
// to wait); close() wakes every waiter, now and later.
class StopSignal {
public:
    enum class Outcome { Delivered, Closed, TimedOut };

    void deliver();
    void close();
    // Waits until a delivery, the close, or the deadline, whichever comes first.
    Outcome waitUntil(std::chrono::steady_clock::time_point deadline);
    Outcome wait() { return waitUntil(std::chrono::steady_clock::time_point::max()); }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int pending_ = 0;
    bool closed_ = false;
};

// Runs fn every period on the calling thread until the signal is delivered or
// closed. The first run comes one period after the start.
void runEvery(std::chrono::nanoseconds period, StopSignal& stop, const std::function<void()>& fn);

}  // namespace cratelens
