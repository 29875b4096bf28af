#pragma once
// Threads for request handlers, which block (they stream entries, run child
// processes, copy files). The pool grows with the work, up to its maximum,
// and a thread idle for a while ends; beyond the maximum, work waits its turn.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace cratelens::http {

class WorkerPool {
public:
    WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleExit)
        : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleExit_(idleExit) {}
    // Waits for the running tasks; queued ones are dropped.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> task);
    // Tasks waiting for a thread.
    std::size_t queued();

private:
    void run();

    std::size_t maxThreads_;
    std::chrono::milliseconds idleExit_;
    std::mutex mu_;
    std::condition_variable work_;
    std::condition_variable gone_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace cratelens::http
