#pragma once
// The small pieces background tasks are made of: a stop signal that tasks wait
// on, and a one-shot timer that can be stopped before it fires.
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

// A one-shot timer: fn runs on a thread of its own after the delay, unless
// stop() comes first. stop() never waits for a run already under way. The
// destructor stops the timer and waits for its thread.
class OneShotTimer {
public:
    OneShotTimer(std::chrono::nanoseconds delay, std::function<void()> fn);
    ~OneShotTimer();
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    // True when the timer was stopped before it fired. A timer stopped in time
    // can be destroyed at once; one that fired may still be running fn.
    bool stop();
    // True once fn has returned (or will never run and the thread has ended).
    bool done() const;

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool stopped = false;
        bool fired = false;
        bool finished = false;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace cratelens
